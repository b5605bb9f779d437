"""The HTML run report: one self-contained file with a timeline of the phases and of every
connection and exchange, per-phase tables and the distribution of connection durations.

Plotly draws it; it is the optional extra `report` (`pip install 'ostrel[report]'`) and is
imported only when a report is written, so that the engine itself keeps no dependency. The
plotly.js bundle is embedded in the page, which therefore opens offline, and a
Content-Security-Policy forbids it any request: a report must be safe to open anywhere.
"""

from __future__ import annotations

import html
import importlib.util
import json
import math
import os
import time
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field
from datetime import datetime, timezone
from pathlib import Path
from typing import Any

from ._format import fault_text, size

JsonObject = dict[str, Any]

INSTALL_HINT = "pip install 'ostrel[report]'"

MARK_LIMIT = 4000
"""Marks drawn on the timeline at most; past it the timeline shows a sample, the tables and
the durations still count every record."""

LANES = 10
"""Rows per proxy on the timeline; connections open at once take different rows."""

OUTCOME_COLOURS = {
    "completed": "#2ca02c",
    "active": "#1f77b4",
    "cancelled": "#8c8c8c",
    "fault-reset": "#ff7f0e",
    "fault-dropped": "#9467bd",
    "upstream-connect-failed": "#d62728",
    "transfer-failed": "#8b0000",
}
PHASE_FILLS = ("#4c78a8", "#f58518")


class PlotlyMissing(RuntimeError):
    """Writing a report needs Plotly, which is not installed."""


def available() -> bool:
    return importlib.util.find_spec("plotly") is not None


def phases_path(records_path: str | os.PathLike[str]) -> Path:
    """Where `ostrel run` writes the phases of a run beside its records:
    records.jsonl -> records.phases.jsonl."""
    path = Path(records_path)
    return path.with_name(f"{path.stem}.phases{path.suffix or '.jsonl'}")


def phase_line(progress: JsonObject) -> JsonObject:
    """A line of the phases file: a progress message of the timed run."""
    return {"type": "phase", "phase": progress}


def run_line(
    run_name: str,
    started_at: str | None,
    ended_at: str,
    outcome: str,
    proxies: Sequence[str] = (),
) -> JsonObject:
    """The last line of the phases file: when the run ended and how, and the document's
    proxies in its order."""
    return {
        "type": "run",
        "run": {
            "run_name": run_name,
            "started_at": started_at,
            "ended_at": ended_at,
            "outcome": outcome,
            "proxies": list(proxies),
        },
    }


def utc_now() -> str:
    return datetime.now(timezone.utc).isoformat(timespec="microseconds").replace("+00:00", "Z")


# Timestamps are parsed a few hundred thousand times for a large run: the minute is looked up
# once and the seconds, with their 3, 6 or 9 digits of fraction, are added as a float.
_minutes: dict[str, float] = {}


def instant(text: str) -> float:
    """Seconds since the epoch of an engine timestamp such as 2025-03-01T10:15:30.250Z."""
    head = text[:16]
    base = _minutes.get(head)
    if base is None:
        base = datetime(
            int(text[0:4]), int(text[5:7]), int(text[8:10]), int(text[11:13]),
            int(text[14:16]), tzinfo=timezone.utc,
        ).timestamp()
        _minutes[head] = base
    return base + float(text[17:].rstrip("Zz"))


@dataclass
class RunLog:
    """What a report is made of: transport records (as `next_record` gives them), the progress
    messages of the phases, and what else is known of the run."""

    records: list[JsonObject] = field(default_factory=list)
    phases: list[JsonObject] = field(default_factory=list)
    run_name: str | None = None
    started_at: str | None = None
    ended_at: str | None = None
    proxies: list[str] = field(default_factory=list)
    """The proxies in the document's order; those without records still get their row."""
    notes: list[str] = field(default_factory=list)
    """Said at the top of the page, such as records that were not kept."""

    def add(self, line: JsonObject) -> None:
        """Takes one line of a records or phases file; status events and unknown lines are
        not part of a report."""
        kind = line.get("type")
        if kind in ("tcp-stream", "udp-exchange"):
            self.records.append(line)
        elif kind == "phase":
            self.phases.append(line["phase"])
        elif kind == "run":
            run = line["run"]
            self.run_name = run.get("run_name") or self.run_name
            self.started_at = run.get("started_at") or self.started_at
            self.ended_at = run.get("ended_at") or self.ended_at
            self.proxies += [p for p in run.get("proxies", []) if p not in self.proxies]
        elif kind is None and "phase_index" in line:
            self.phases.append(line)


def read_files(paths: Iterable[str | os.PathLike[str]]) -> RunLog:
    """A `RunLog` from JSON Lines files: records, phases and run lines in any mix. OSError for
    a file that cannot be read, ValueError (with the file and line) for a line that is not a
    JSON object."""
    log = RunLog()
    for path in paths:
        with open(path, encoding="utf-8") as f:
            for number, text in enumerate(f, 1):
                if not text.strip():
                    continue
                try:
                    line = json.loads(text)
                except json.JSONDecodeError as error:
                    raise ValueError(f"{path}:{number}: not JSON: {error.msg}") from None
                if not isinstance(line, dict):
                    raise ValueError(f"{path}:{number}: not a JSON object")
                log.add(line)
    return log


# What the page is made of, computed from the log without Plotly.


@dataclass
class Mark:
    """One connection or exchange on the timeline."""

    record: JsonObject
    body: JsonObject
    protocol: str
    opened: float
    closed: float | None

    @property
    def duration_ms(self) -> float | None:
        return None if self.closed is None else max(0.0, (self.closed - self.opened) * 1000)


def mark(record: JsonObject) -> Mark:
    if record["type"] == "tcp-stream":
        body = record["stream"]
        opened, closed = body["opened_at"], body["closed_at"]
        protocol = "tcp"
    else:
        body = record["exchange"]
        opened, closed = body["started_at"], body["completed_at"]
        protocol = "udp"
    return Mark(record, body, protocol, instant(opened),
                None if closed is None else instant(closed))


@dataclass
class Band:
    """A phase on the timeline; `index` 0 is the time outside every phase."""

    name: str
    index: int
    start: float
    end: float
    faults: list[JsonObject]

    @property
    def label(self) -> str:
        return self.name if self.index == 0 else f"{self.index}. {self.name}"


@dataclass
class Stats:
    """One phase and proxy: what went through it and what the faults did."""

    protocol: str
    transports: int = 0
    outcomes: dict[str, int] = field(default_factory=dict)
    failures: dict[str, int] = field(default_factory=dict)
    bytes_up: int = 0
    bytes_down: int = 0
    latency: int = 0
    latency_ms: float = 0.0
    jitter: int = 0
    jitter_ms: float = 0.0
    limited: int = 0
    blackholes: int = 0
    resets: int = 0
    dns: int = 0
    durations: list[float] = field(default_factory=list)

    def add(self, m: Mark) -> None:
        body = m.body
        self.transports += 1
        self.outcomes[body["outcome"]] = self.outcomes.get(body["outcome"], 0) + 1
        failure = body["failure"]
        if failure is not None:
            self.failures[failure["category"]] = self.failures.get(failure["category"], 0) + 1
        if m.protocol == "tcp":
            self.bytes_up += body["bytes_to_upstream"]
            self.bytes_down += body["bytes_to_client"]
        else:
            self.bytes_up += body["request_bytes"]
            self.bytes_down += body["response_bytes"]
        faults = body["faults"]
        self.latency += faults["latency"]["applications"]
        self.latency_ms += faults["latency"]["total_delay_ms"] or 0.0
        self.jitter += faults["jitter"]["applications"]
        self.jitter_ms += faults["jitter"]["total_delay_ms"] or 0.0
        self.limited += faults["bandwidth_bytes_limited"]
        self.blackholes += faults["blackhole_activations"]
        self.resets += faults["connection_resets"]
        self.dns += faults["dns_interventions"]
        duration = m.duration_ms
        if duration is not None:
            self.durations.append(duration)


@dataclass
class Analysis:
    """The report's content: bands, marks in time order, statistics per (band, proxy)."""

    run_name: str
    start: float
    end: float
    bands: list[Band]
    marks: list[Mark]
    stats: dict[tuple[int, str], Stats]
    proxies: list[str]
    shown: list[Mark]
    notes: list[str]


def _bands(log: RunLog, last: float) -> list[Band]:
    """The phases in time order; each ends where it stopped, else where the next began, else
    with the run, else after its duration, else at `last`."""
    ordered = sorted(log.phases, key=lambda p: instant(p["phase_started_at"]))
    run_end = instant(log.ended_at) if log.ended_at else None
    bands = []
    for number, progress in enumerate(ordered):
        start = instant(progress["phase_started_at"])
        stopped = progress.get("phase_stopped_at")
        if stopped is not None:
            end = instant(stopped)
        elif number + 1 < len(ordered):
            end = instant(ordered[number + 1]["phase_started_at"])
        elif run_end is not None and run_end > start:
            end = run_end
        elif progress.get("phase_duration_ms") is not None:
            end = start + progress["phase_duration_ms"] / 1000
        else:
            end = max(last, start)
        bands.append(
            Band(progress["phase_name"], progress["phase_index"], start, end,
                 progress.get("proxies", []))
        )
    return bands


def _band_of(bands: Sequence[Band], starts: Sequence[float], at: float) -> int:
    """The position in `bands` of the phase in force at `at`, or -1 outside every phase."""
    low, high = 0, len(starts)
    while low < high:
        middle = (low + high) // 2
        if starts[middle] <= at:
            low = middle + 1
        else:
            high = middle
    position = low - 1
    if position >= 0 and at < bands[position].end:
        return position
    return -1


def _sample(marks: list[Mark], limit: int) -> list[Mark]:
    """At most `limit` marks, evenly spread over the run, unusual outcomes first: a failure
    among a hundred thousand completed connections must stay visible."""
    if len(marks) <= limit:
        return marks
    unusual = [m for m in marks if m.body["outcome"] != "completed"]
    usual = [m for m in marks if m.body["outcome"] == "completed"]

    def spread(items: list[Mark], count: int) -> list[Mark]:
        if count >= len(items):
            return items
        step = len(items) / count
        return [items[int(i * step)] for i in range(count)]

    kept = spread(unusual, limit // 2)
    kept += spread(usual, limit - len(kept))
    return sorted(kept, key=lambda m: m.opened)


def analyse(log: RunLog, mark_limit: int = MARK_LIMIT) -> Analysis:
    marks = sorted((mark(r) for r in log.records), key=lambda m: m.opened)
    edges = [m.opened for m in marks] + [m.closed for m in marks if m.closed is not None]
    edges += [instant(t) for t in (log.started_at, log.ended_at) if t]
    bands = _bands(log, max(edges, default=0.0))
    edges += [b.start for b in bands] + [b.end for b in bands]
    # Nothing recorded at all: the page still says when it was written.
    start = min(edges, default=time.time())
    end = max(edges, default=start)
    starts = [b.start for b in bands]
    outside = Band("outside the phases" if bands else "whole run", 0, start, end, [])
    proxies = list(log.proxies)
    stats: dict[tuple[int, str], Stats] = {}
    for m in marks:
        position = _band_of(bands, starts, m.opened)
        index = position + 1  # 0: outside every phase
        proxy = m.body["proxy"]
        if proxy not in proxies:
            proxies.append(proxy)
        key = (index, proxy)
        if key not in stats:
            stats[key] = Stats(m.protocol)
        stats[key].add(m)
    # Position 0 holds what opened outside every phase; it is never drawn as a band.
    bands.insert(0, outside)
    # Two runs on one engine repeat their phases' numbers and names; the labels stay apart.
    seen: dict[str, int] = {}
    for band in bands:
        seen[band.label] = seen.get(band.label, 0) + 1
        if seen[band.label] > 1:
            band.name += f" ({seen[band.label]})"
    notes = list(log.notes)
    shown = _sample(marks, mark_limit)
    if len(shown) < len(marks):
        notes.append(
            f"The timeline shows a sample of {len(shown):,} of the {len(marks):,} connections"
            " and exchanges (every failure or unusual outcome first, then evenly over the"
            " run); the tables and the durations count all of them."
        )
    if not log.phases:
        notes.append("No phase boundaries were recorded: the tables count the whole run as one.")
    name = log.run_name or (log.phases[0]["run_name"] if log.phases else "ostrel run")
    return Analysis(name, start, end, bands, marks, stats, proxies, shown, notes)


def _lanes(shown: Sequence[Mark], proxies: Sequence[str]) -> list[float]:
    """The timeline row of each mark: the proxy's band, and within it the first row free at
    the mark's opening, so that overlapping connections do not hide each other."""
    free: dict[str, list[float]] = {p: [-math.inf] * LANES for p in proxies}
    rows = []
    for m in shown:
        proxy = m.body["proxy"]
        ends = free[proxy]
        lane = next((i for i, e in enumerate(ends) if e <= m.opened), None)
        if lane is None:
            lane = min(range(LANES), key=ends.__getitem__)
        ends[lane] = m.closed if m.closed is not None else math.inf
        base = len(proxies) - 1 - proxies.index(proxy)
        rows.append(base + 0.1 + lane * 0.8 / LANES)
    return rows


def _faults_text(entries: Sequence[JsonObject]) -> str:
    clauses = []
    for entry in entries:
        faults = entry.get("faults", [])
        if faults:
            clauses.append(f"{entry['proxy']}: " + ", ".join(fault_text(f) for f in faults))
    return "; ".join(clauses) or "no faults"


def _mark_text(m: Mark) -> str:
    """The tooltip of a mark: who, how it ended and how long it took, bytes, faults."""
    body = m.body
    duration = m.duration_ms
    took = "still open" if duration is None else f"{duration:.1f} ms"
    if m.protocol == "tcp":
        sent, received = body["bytes_to_upstream"], body["bytes_to_client"]
    else:
        sent, received = body["request_bytes"], body["response_bytes"]
    lines = [
        f"{m.protocol} {body['proxy']} {body['peer']} -> {body['upstream']}",
        f"{body['outcome']}, {took}; {sent} B up, {received} B down",
    ]
    faults = body["faults"]
    effects = [
        f"{name} {faults[name]['applications']} ({faults[name]['total_delay_ms'] or 0:.1f} ms)"
        for name in ("latency", "jitter") if faults[name]["applications"]
    ]
    effects += [
        f"{name} {faults[key]}"
        for key, name in (("bandwidth_bytes_limited", "bandwidth-limited B"),
                          ("blackhole_activations", "blackhole"),
                          ("connection_resets", "reset"), ("dns_interventions", "dns"))
        if faults[key]
    ]
    if effects:
        lines.append(", ".join(effects))
    failure = body["failure"]
    if failure is not None:
        lines.append(f"{failure['stage']} {failure['category']}: {failure['message']}")
    return "<br>".join(html.escape(line) for line in lines)


# Plotly.


def _figures(a: Analysis) -> tuple[JsonObject, JsonObject]:
    try:
        import plotly.graph_objects as go
        import plotly.io as pio
    except ImportError:
        raise PlotlyMissing(f"writing a report needs Plotly: {INSTALL_HINT}") from None

    timeline = go.Figure()
    rows = _lanes(a.shown, a.proxies)
    # The legend counts every record, also those a sample leaves off the timeline.
    totals: dict[str, int] = {}
    for m in a.marks:
        totals[m.body["outcome"]] = totals.get(m.body["outcome"], 0) + 1
    for outcome in list(OUTCOME_COLOURS) + sorted(
        {m.body["outcome"] for m in a.shown} - set(OUTCOME_COLOURS)
    ):
        chosen = [(i, m) for i, m in enumerate(a.shown) if m.body["outcome"] == outcome]
        if not chosen:
            continue
        colour = OUTCOME_COLOURS.get(outcome, "#333333")
        xs: list[float | None] = []
        ys: list[float | None] = []
        for i, m in chosen:
            close = m.closed if m.closed is not None else a.end
            xs += [m.opened - a.start, close - a.start, None]
            ys += [rows[i], rows[i], None]
        timeline.add_trace(go.Scatter(
            x=xs, y=ys, mode="lines", line={"color": colour, "width": 3},
            hoverinfo="skip", legendgroup=outcome, showlegend=False, meta="segments",
        ))
        timeline.add_trace(go.Scatter(
            x=[m.opened - a.start for _, m in chosen],
            y=[rows[i] for i, _ in chosen],
            mode="markers",
            marker={"color": colour, "size": 6, "symbol": "line-ns-open",
                    "line": {"width": 2, "color": colour}},
            name=f"{outcome} ({totals[outcome]:,})",
            legendgroup=outcome,
            customdata=[i for i, _ in chosen],
            hovertext=[_mark_text(m) for _, m in chosen],
            hoverinfo="text",
            meta="marks",
        ))
    phases = [b for b in a.bands if b.index != 0]
    for number, band in enumerate(phases):
        timeline.add_vrect(
            x0=band.start - a.start, x1=band.end - a.start,
            fillcolor=PHASE_FILLS[number % 2], opacity=0.10, line_width=0, layer="below",
            name="phase",
        )
        # Every other name a line higher: short phases side by side stay readable.
        timeline.add_annotation(
            x=(band.start + band.end) / 2 - a.start, y=1.0, yshift=15 * (number % 2),
            yref="paper", yanchor="bottom",
            text=html.escape(band.label), showarrow=False, font={"size": 11},
            hovertext=html.escape(_faults_text(band.faults)),
        )
    count = len(a.proxies)
    timeline.update_layout(
        template="plotly_white",
        height=max(320, 110 * count + 160),
        margin={"l": 90, "r": 20, "t": 70, "b": 50},
        hovermode="closest",
        legend={"orientation": "h", "y": -0.18, "title": {"text": "outcome"}},
        xaxis={"title": {"text": "seconds since the start"}, "zeroline": False,
               "range": [0, max(a.end - a.start, 1e-3)]},
        yaxis={
            "tickvals": [count - 1 - i + 0.5 for i in range(count)],
            "ticktext": [html.escape(p) for p in a.proxies],
            "range": [0, max(count, 1)],
            "showgrid": False,
            "zeroline": False,
            "fixedrange": True,
        },
    )

    durations = go.Figure()
    for proxy in a.proxies:
        keys = [k for k in sorted(a.stats) if k[1] == proxy and a.stats[k].durations]
        if not keys:
            continue
        boxes = [_box(a.stats[k].durations) for k in keys]
        durations.add_trace(go.Box(
            name=html.escape(proxy),
            x=[a.bands[k[0]].label for k in keys],
            q1=[b[1] for b in boxes], median=[b[2] for b in boxes], q3=[b[3] for b in boxes],
            lowerfence=[b[0] for b in boxes], upperfence=[b[4] for b in boxes],
            mean=[b[5] for b in boxes],
            hovertemplate=(
                "%{x}<br>" + html.escape(proxy) + ": median %{median:.2f} ms<extra></extra>"
            ),
        ))
    durations.update_layout(
        template="plotly_white",
        height=380,
        boxmode="group",
        margin={"l": 90, "r": 20, "t": 30, "b": 80},
        yaxis={"type": "log", "title": {"text": "duration (ms), log scale"}},
        xaxis={"categoryorder": "array", "categoryarray": [b.label for b in a.bands]},
        legend={"title": {"text": "proxy"}},
    )
    return (json.loads(pio.to_json(timeline, validate=False)),
            json.loads(pio.to_json(durations, validate=False)))


def _box(values: list[float]) -> tuple[float, float, float, float, float, float]:
    """Minimum, quartiles, maximum and mean, as Plotly draws a box it need not compute: a
    large run's durations stay out of the page. Zero is raised to a microsecond for the
    logarithmic axis."""
    ordered = sorted(max(v, 0.001) for v in values)

    def quantile(share: float) -> float:
        position = share * (len(ordered) - 1)
        low = math.floor(position)
        high = min(low + 1, len(ordered) - 1)
        return ordered[low] + (ordered[high] - ordered[low]) * (position - low)

    return (ordered[0], quantile(0.25), quantile(0.5), quantile(0.75), ordered[-1],
            sum(ordered) / len(ordered))


def _plotly_js() -> str:
    from plotly.offline import get_plotlyjs

    bundle: str = get_plotlyjs()
    return bundle


# The page.


def _table(a: Analysis) -> str:
    head = (
        "<tr><th>phase</th><th>proxy</th><th>connections / exchanges</th><th>outcomes</th>"
        "<th>failures by category</th><th>bytes up</th><th>bytes down</th>"
        "<th>latency (avg)</th><th>jitter (avg)</th><th>bandwidth-limited</th>"
        "<th>blackholes</th><th>resets</th><th>DNS answers</th></tr>"
    )
    body = []
    order = sorted(a.stats, key=lambda key: (key[0], a.proxies.index(key[1])))
    for index, proxy in order:
        s = a.stats[(index, proxy)]
        band = a.bands[index]

        def counts(values: dict[str, int]) -> str:
            return ", ".join(f"{k} {v:,}" for k, v in sorted(values.items())) or "none"

        def delay(n: int, total: float) -> str:
            return f"{n:,} ({total / n:.1f} ms)" if n else "0"

        cells = [
            band.label, f"{proxy} ({s.protocol})", f"{s.transports:,}", counts(s.outcomes),
            counts(s.failures), size(s.bytes_up), size(s.bytes_down),
            delay(s.latency, s.latency_ms), delay(s.jitter, s.jitter_ms),
            size(s.limited), f"{s.blackholes:,}", f"{s.resets:,}", f"{s.dns:,}",
        ]
        title = html.escape(_faults_text(band.faults), quote=True)
        body.append(
            f'<tr title="{title}">' + "".join(f"<td>{html.escape(c)}</td>" for c in cells)
            + "</tr>"
        )
    if not body:
        body.append('<tr><td colspan="13">no connection or exchange was recorded</td></tr>')
    return f"<table>{head}{''.join(body)}</table>"


def _phase_list(a: Analysis) -> str:
    items = []
    for band in a.bands:
        if band.index == 0:
            continue
        items.append(
            f"<li><b>{html.escape(band.label)}</b> ({band.start - a.start:.1f} s to"
            f" {band.end - a.start:.1f} s): {html.escape(_faults_text(band.faults))}</li>"
        )
    return f"<ul class=phases>{''.join(items)}</ul>" if items else ""


def _script_json(value: Any) -> str:
    """JSON that can sit inside a <script> element."""
    return json.dumps(value, separators=(",", ":")).replace("</", "<\\/")


PAGE = """<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data: blob:; font-src data:">
<title>ostrel report: {title}</title>
<style>
body {{ font-family: system-ui, sans-serif; margin: 16px 24px; color: #222; }}
h1 {{ font-size: 20px; margin: 0 0 4px; }} h2 {{ font-size: 16px; margin: 18px 0 4px; }}
.meta {{ color: #555; margin: 0 0 6px; }} .note {{ background: #fff4d6; padding: 4px 8px; margin: 4px 0; }}
table {{ border-collapse: collapse; font-size: 12px; }}
td, th {{ border: 1px solid #ddd; padding: 3px 6px; text-align: left; vertical-align: top; }}
th {{ background: #f4f4f4; }} ul.phases {{ font-size: 13px; margin: 4px 0; list-style: none; padding-left: 8px; }}
#record {{ background: #f7f7f7; border: 1px solid #ddd; padding: 6px; font-size: 12px;
  white-space: pre-wrap; min-height: 3em; }}
</style></head>
<body data-rendered="false" data-errors="">
<h1>ostrel report: {title}</h1>
<p class=meta>{summary}</p>
{notes}
<h2>Timeline</h2>
<div id=timeline></div>
<h2>Record</h2>
<pre id=record>Hover over or click a mark on the timeline to see its record.</pre>
<h2>Connection and exchange durations per phase</h2>
<div id=durations></div>
<h2>Per phase and proxy</h2>
{table}
<h2>Phases</h2>
{phases}
<script>
(function () {{
  function problem(text) {{
    var b = document.body;
    b.dataset.errors = (b.dataset.errors ? b.dataset.errors + "\\n" : "") + text;
  }}
  window.addEventListener("error", function (e) {{ problem("script error: " + e.message); }});
  document.addEventListener("securitypolicyviolation", function (e) {{
    problem("blocked request: " + e.blockedURI);
  }});
}})();
</script>
<script>{plotly}</script>
<script type="application/json" id=records-data>{records}</script>
<script type="application/json" id=timeline-data>{timeline}</script>
<script type="application/json" id=durations-data>{durations}</script>
<script>
(function () {{
  function data(id) {{ return JSON.parse(document.getElementById(id).textContent); }}
  var records = data("records-data"), timeline = data("timeline-data"),
      durations = data("durations-data"), shown = document.getElementById("record");
  var config = {{responsive: true, displaylogo: false}};
  function show(event) {{
    var point = event.points[0];
    if (point && point.customdata !== undefined && point.customdata !== null) {{
      shown.textContent = JSON.stringify(records[point.customdata], null, 2);
    }}
  }}
  Promise.all([
    Plotly.newPlot("timeline", timeline.data, timeline.layout, config),
    Plotly.newPlot("durations", durations.data, durations.layout, config)
  ]).then(function (plots) {{
    var plot = plots[0];
    plot.on("plotly_hover", show);
    plot.on("plotly_click", show);
    // What was drawn, for a reader that cannot look: the points of the mark traces, counted
    // in the rendered SVG, and the phase bands.
    var traces = plot.querySelectorAll(".scatterlayer .trace"), marks = 0;
    plot.data.forEach(function (trace, i) {{
      if (trace.meta === "marks" && traces[i]) {{
        marks += traces[i].querySelectorAll("path.point").length;
      }}
    }});
    document.body.dataset.marks = marks;
    document.body.dataset.phases = plot.querySelectorAll(".shapelayer path").length;
    document.body.dataset.rendered = "true";
  }}).catch(function (e) {{ document.body.dataset.errors += "plot failed: " + e; }});
}})();
</script>
</body></html>
"""


def _summary(a: Analysis) -> str:
    started = datetime.fromtimestamp(a.start, timezone.utc).strftime("%Y-%m-%d %H:%M:%S UTC")
    tcp = sum(1 for m in a.marks if m.protocol == "tcp")
    udp = len(a.marks) - tcp
    phases = sum(1 for b in a.bands if b.index != 0)
    return html.escape(
        f"{started}, {a.end - a.start:.1f} s; {phases} phases; {tcp:,} TCP connections,"
        f" {udp:,} UDP exchanges through {len(a.proxies)} proxies"
    )


def render(log: RunLog, mark_limit: int = MARK_LIMIT) -> str:
    """The page for `log`, as text. PlotlyMissing without Plotly."""
    a = analyse(log, mark_limit)
    timeline, durations = _figures(a)
    notes = "".join(f"<p class=note>{html.escape(n)}</p>" for n in a.notes)
    return PAGE.format(
        title=html.escape(a.run_name),
        summary=_summary(a),
        notes=notes,
        table=_table(a),
        phases=_phase_list(a),
        plotly=_plotly_js().replace("</script", "<\\/script"),
        records=_script_json([m.record for m in a.shown]),
        timeline=_script_json(timeline),
        durations=_script_json(durations),
    )


def write(path: str | os.PathLike[str], log: RunLog, mark_limit: int = MARK_LIMIT) -> None:
    """Writes the report of `log` to `path`, whole or not at all."""
    text = render(log, mark_limit)
    target = Path(path)
    partial = target.with_name(f".{target.name}.partial")
    partial.write_text(text, encoding="utf-8")
    os.replace(partial, target)
