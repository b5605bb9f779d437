"""Text the command line shows: refusals, documents, records, summaries and the phase table."""

from __future__ import annotations

import json
import unicodedata
from collections.abc import Callable, Collection, Mapping, Sequence
from typing import Any

from ._engine import field, tag
from ._format import fault_text, size
from ._errors import DocumentError

JsonObject = dict[str, Any]


def refusal_lines(source: str, error: DocumentError) -> list[str]:
    lines = [f"{source}: refused"]
    if error.path is not None:
        lines.append(f"  path:    {error.path}")
    place = "" if error.line is None else f" at line {error.line} column {error.column}"
    lines.append(f"  message: {error.message}{place}")
    if error.hint is not None:
        lines.append(f"  hint:    {error.hint}")
    return lines


def failure_lines(what: str, error: BaseException) -> list[str]:
    """What failed and the error's text, then the notes the error carries (which proxy,
    which address), one a line."""
    notes: list[str] = getattr(error, "__notes__", [])
    return [f"ostrel: {what}: {error}", *(f"  {note}" for note in notes)]


def _fault_type(fault: Any) -> str:
    return tag(field(fault, "type", 0))


def proxy_lines(document: Any, endpoints: JsonObject | None = None) -> list[str]:
    """One line per proxy; with `endpoints`, the address each one is bound to."""
    lines = []
    bound = {"tcp": iter(endpoints["tcp"]), "udp": iter(endpoints["udp"])} if endpoints else None
    for proxy in field(document, "proxies", 2):
        name = field(proxy, "name", 0)
        protocol = tag(field(proxy, "protocol", 1))
        listen = field(proxy, "listen", 2)
        if bound is not None:
            listen = next(bound[protocol], listen)
        upstream = field(proxy, "upstream", 3)
        lines.append(printable(f"  {name} {protocol} {listen} -> {upstream}"))
    return lines


def phase_lines(document: Any) -> list[str]:
    phases = field(document, "phases", 3)
    lines = []
    for index, phase in enumerate(phases, 1):
        duration = phase.get("duration") if isinstance(phase, dict) else phase[1]
        entries = []
        for entry in field(phase, "proxies", 2):
            kinds = ", ".join(_fault_type(f) for f in field(entry, "faults", 1)) or "no faults"
            entries.append(f"{field(entry, 'proxy', 0)}: {kinds}")
        faults = "; ".join(entries) if entries else "no faults"
        length = duration if duration is not None else "until stopped"
        name = field(phase, "name", 0)
        lines.append(printable(f"  phase {index}/{len(phases)} {name} ({length}): {faults}"))
    return lines


def document_name(document: Any) -> str:
    return json.dumps(field(document, "name", 1))


def protocols(document: Any) -> set[str]:
    """The transports the document's proxies use: "tcp", "udp" or both."""
    return {tag(field(proxy, "protocol", 1)) for proxy in field(document, "proxies", 2)}


# Names come from the document and may hold anything, control characters included.


def printable(text: str) -> str:
    """`text` with control characters shown as "?", so that a name never moves the cursor."""
    return "".join("?" if unicodedata.category(c)[0] == "C" else c for c in text)


def _cell_width(character: str) -> int:
    if unicodedata.combining(character):
        return 0
    return 2 if unicodedata.east_asian_width(character) in "WF" else 1


def cells(text: str) -> int:
    """How many terminal columns `text` takes."""
    return sum(_cell_width(c) for c in text)


def cut(text: str, width: int, mark: str = "~") -> str:
    """`text` in at most `width` columns, `mark` at the end when something was cut off."""
    if cells(text) <= width:
        return text
    kept, used = [], cells(mark)
    for character in text:
        used += _cell_width(character)
        if used > width:
            break
        kept.append(character)
    return "".join(kept) + mark if width >= cells(mark) else ""


def seconds(value: float) -> str:
    if value >= 60:
        return f"{int(value // 60)}m {value % 60:04.1f}s"
    return f"{value:.1f}s"


def phase_duration(message: JsonObject) -> float | None:
    ms = message.get("phase_duration_ms")
    return None if ms is None else ms / 1000.0


def phase_header(message: JsonObject) -> str:
    duration = phase_duration(message)
    length = "until stopped" if duration is None else seconds(duration)
    name = printable(message["phase_name"])
    return f"phase {message['phase_index']}/{message['phase_count']} {name} ({length})"


def record_line(record: JsonObject) -> str:
    if record["type"] == "tcp-stream":
        body = record["stream"]
        kind, sent, received = "tcp", body["bytes_to_upstream"], body["bytes_to_client"]
    else:
        body = record["exchange"]
        kind, sent, received = "udp", body["request_bytes"], body["response_bytes"]
    faults = body["faults"]
    effects = []
    for name in ("latency", "jitter"):
        if faults[name]["applications"]:
            effects.append(f"{name} {faults[name]['total_delay_ms']:.1f}ms")
    for key, name in (
        ("bandwidth_bytes_limited", "limited"),
        ("blackhole_activations", "blackhole"),
        ("connection_resets", "reset"),
        ("dns_interventions", "dns"),
    ):
        if faults[key]:
            effects.append(f"{name} {faults[key]}")
    line = (
        f"{kind} {body['proxy']} {body['peer']} -> {body['upstream']}: {body['outcome']},"
        f" {sent} B up, {received} B down"
    )
    if effects:
        line += ", " + ", ".join(effects)
    failure = body["failure"]
    if failure is not None:
        line += f" ({failure['stage']} {failure['category']}: {failure['message']})"
    return line


def summary_lines(
    summary: JsonObject, kernel_drops: Mapping[str, int] | None = None
) -> list[str]:
    """The counters of a summary or status, and with `kernel_drops` (see
    `Engine.kernel_drops`) what the kernel dropped at each UDP proxy's listening socket."""
    status = summary["status"]
    tcp, udp, effects = status["tcp"], status["udp"], status["effects"]
    lines = [
        f"tcp: {tcp['opened']} connections, {tcp['completed']} finished, {tcp['failed']} failed,"
        f" {tcp['impacted']} touched by faults; average {tcp['average_bytes_to_upstream']} B up,"
        f" {tcp['average_bytes_to_client']} B down",
        f"udp: {udp['started']} exchanges, {udp['completed']} finished, {udp['failed']} failed,"
        f" {udp['impacted']} touched by faults; average {udp['average_request_bytes']} B request,"
        f" {udp['average_response_bytes']} B response",
        f"effects: latency {effects['latency_applications']}"
        f" (average {effects['average_latency_ms']:.1f} ms),"
        f" jitter {effects['jitter_applications']}"
        f" (average {effects['average_jitter_ms']:.1f} ms),"
        f" bandwidth-limited {size(effects['bandwidth_bytes_limited'])},"
        f" blackholes {effects['blackhole_activations']}, resets {effects['connection_resets']},"
        f" dns {effects['dns_interventions']}",
    ]
    if kernel_drops:
        lines.append(kernel_drops_line(kernel_drops))
    if status["dropped_records"]:
        lines.append(f"dropped records: {status['dropped_records']}")
    failure = status["last_failure"]
    if failure is not None:
        lines.append(
            f"last failure: {failure['stage']} {failure['category']}: {failure['message']}"
        )
    return lines


def kernel_drops_line(drops: Mapping[str, int]) -> str:
    """The datagrams the kernel dropped before the engine saw them, per UDP proxy."""
    counts = ", ".join(f"{name} {count:,}" for name, count in drops.items())
    return f"udp datagrams the kernel dropped at the listening socket: {counts}"


# The table of phases at the end of a run.

_COUNTERS = {
    "tcp": [("opened", "tcp", "opened"), ("failed", "tcp", "failed")],
    "udp": [("opened", "udp", "started"), ("failed", "udp", "failed")],
}
_APPLIED: list[tuple[str, str, Callable[[int], str]]] = [
    ("latency", "latency_applications", str),
    ("jitter", "jitter_applications", str),
    ("bandwidth", "bandwidth_bytes_limited", size),
    ("blackhole", "blackhole_activations", str),
    ("reset", "connection_resets", str),
    ("dns", "dns_interventions", str),
]
_LABEL_MOST = 20  # columns a phase's label may take before it is cut
_FAULTS_LEAST = 16  # columns the faults column keeps however narrow the table


def difference(after: JsonObject, before: JsonObject | None, group: str, key: str) -> int:
    """How much one counter of two statuses grew; `before` None counts from zero."""
    grown: int = after[group][key] - (before[group][key] if before is not None else 0)
    return grown


def applied(after: JsonObject, before: JsonObject | None) -> list[str]:
    """The faults applied between two statuses, one entry per kind that was applied at all."""
    return [
        f"{name} {shown(count)}"
        for name, key, shown in _APPLIED
        if (count := difference(after, before, "effects", key))
    ]


def _wrap(entries: list[str], width: int) -> list[str]:
    """Entries joined by ", " into lines of `width` columns, never splitting one."""
    lines: list[str] = []
    for entry in entries:
        if lines and cells(lines[-1]) + 2 + cells(entry) + 1 <= width:
            lines[-1] += ", " + entry
        else:
            if lines:
                lines[-1] += ","
            lines.append(entry)
    return lines or ["-"]


def phase_table(
    phases: Sequence[tuple[JsonObject, JsonObject | None]],
    final: JsonObject,
    transports: Collection[str] = ("tcp", "udp"),
    width: int = 79,
) -> list[str]:
    """Each phase's connections and exchanges, opened and failed, and the faults applied,
    then the run's totals, in `width` columns or as few more as the numbers need.

    `phases` holds each phase's progress message and the status when it began (None if it
    could not be read); a phase's row counts up to the next phase's start, the last one's up
    to `final`. The first counts from zero, so that the rows add up to the totals.
    """
    shown = [transport for transport in ("tcp", "udp") if transport in transports]
    columns = [column for transport in shown for column in _COUNTERS[transport]]
    # A phase whose start went unread began as the run ended: it counts nothing.
    starts: list[JsonObject | None] = [None]
    starts += [final if began is None else began for _, began in phases[1:]]
    ends = starts[1:] + [final]
    rows: list[tuple[str, list[str], list[str]]] = []
    for (message, _), start, end in zip(phases, starts, ends):
        assert end is not None
        label = f"{message['phase_index']}/{message['phase_count']} {message['phase_name']}"
        counts = [str(difference(end, start, group, key)) for _, group, key in columns]
        rows.append((printable(label), counts, applied(end, start)))
    totals = [str(difference(final, None, group, key)) for _, group, key in columns]
    rows.append(("total", totals, applied(final, None)))

    label_width = min(_LABEL_MOST, max(cells(label) for label, _, _ in rows))
    widths = [
        max([len(heading)] + [len(counts[index]) for _, counts, _ in rows])
        for index, (heading, _, _) in enumerate(columns)
    ]
    lead = label_width + sum(2 + each for each in widths) + 2
    faults_width = max(_FAULTS_LEAST, width - lead)

    def line(label: str, numbers: Sequence[str], faults: list[str]) -> list[str]:
        label = cut(label, label_width)
        head = label + " " * (label_width - cells(label))
        head += "".join(f"  {number:>{each}}" for number, each in zip(numbers, widths)) + "  "
        wrapped = _wrap(faults, faults_width)
        return [head + wrapped[0]] + [" " * lead + more for more in wrapped[1:]]

    # The transports head their pair of columns.
    over = " " * label_width
    for index, transport in enumerate(shown):
        span = widths[2 * index] + 2 + widths[2 * index + 1]
        over += f"  {transport:^{span}}"
    lines = [over.rstrip()]
    lines += line("phase", [heading for heading, _, _ in columns], ["faults applied"])
    for label, counts, faults in rows:
        lines += line(label, counts, faults)
    return lines
