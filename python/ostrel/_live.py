"""The live progress of a timed run: one line redrawn in place on a terminal, plain lines
otherwise."""

from __future__ import annotations

import os
import shutil
import time
from collections.abc import Callable, Collection, Iterator
from dataclasses import dataclass, replace
from typing import Any, TextIO

from ._display import cells, cut, phase_duration, phase_header, printable, seconds

JsonObject = dict[str, Any]

BAR_MOST = 24  # columns of the bar's filling when there is room
BAR_LEAST = 6  # a bar narrower than this says nothing, so it goes instead
_EFFECTS = [
    ("latency", "latency_applications"),
    ("jitter", "jitter_applications"),
    ("blackhole", "blackhole_activations"),
    ("reset", "connection_resets"),
    ("dns", "dns_interventions"),
]
# Back to the start of the line and clear it: the line never wraps, so this is all of it.
_REDRAW = "\r\x1b[K"


@dataclass(frozen=True)
class _Form:
    """How much a line on a terminal says."""

    time_words: bool = True  # "12.0s left" rather than "12.0s", "3.0s elapsed" than "+3.0s"
    name_columns: int | None = None  # the phase's name cut to this many columns
    done: bool = True
    effects: str = "all"  # "all", "applied" (those not zero), "sum" or "none"
    failed_only: bool = False


# What a line gives up, in order, until it fits: zeros first, since they say nothing; then the
# phase's words before the counters' detail, the name last of all. The bar only ever takes the
# room that is left.
_SHRINK: list[tuple[str, Any]] = [
    ("effects", "applied"),
    ("time_words", False),
    ("name_columns", 16),
    ("done", False),
    ("effects", "sum"),
    ("effects", "none"),
    ("name_columns", 8),
    ("failed_only", True),
]


def _fitting(render: Callable[[_Form], str], limit: int) -> str:
    """The richest text `render` gives that fits in `limit` columns: shrunk step by step until
    it fits, then given back, the last step first, whatever still fits. When even the
    leanest does not fit, it is cut."""
    forms = [_Form()]
    for name, value in _SHRINK:
        forms.append(replace(forms[-1], **{name: value}))
    fits = (index for index, form in enumerate(forms) if cells(render(form)) <= limit)
    chosen = next(fits, None)
    if chosen is None:
        return cut(render(forms[-1]), limit)
    form = forms[chosen]
    for step in reversed(range(chosen)):
        name = _SHRINK[step][0]
        richer = replace(form, **{name: getattr(forms[step], name)})
        if cells(render(richer)) <= limit:
            form = richer
    return render(form)


def _phase_part(phase: JsonObject, elapsed: float, form: _Form) -> str:
    name = printable(str(phase["phase_name"]))
    if form.name_columns is not None:
        name = cut(name, form.name_columns)
    where = f"{name} {phase['phase_index']}/{phase['phase_count']}"
    duration = phase_duration(phase)
    if duration is None:
        since = seconds(elapsed)
        return f"{where} {since} elapsed" if form.time_words else f"{where} +{since}"
    left = seconds(max(0.0, duration - elapsed))
    return f"{where} {left}" + (" left" if form.time_words else "")


def _counter_parts(
    status: JsonObject, transports: Collection[str], form: _Form
) -> Iterator[str]:
    shown = [transport for transport in ("tcp", "udp") if transport in transports]
    if form.failed_only:
        yield " ".join(f"{t} {status[t]['failed']}" for t in shown) + " failed"
        return
    for transport in shown:
        counts = status[transport]
        done = f" {counts['completed']} done" if form.done else ""
        yield f"{transport} {counts['active']} open{done} {counts['failed']} failed"
    effects = status["effects"]
    if form.effects == "all":
        yield " ".join(f"{name} {effects[key]}" for name, key in _EFFECTS)
    elif form.effects == "applied":
        applied = " ".join(f"{name} {effects[key]}" for name, key in _EFFECTS if effects[key])
        if applied:
            yield applied
    elif form.effects == "sum":
        total = sum(effects[key] for _, key in _EFFECTS)
        if total:
            yield f"faults {total}"


def _text(
    phase: JsonObject | None,
    elapsed: float,
    status: JsonObject | None,
    transports: Collection[str],
    form: _Form = _Form(),
) -> str:
    parts = []
    if phase is not None:
        parts.append(_phase_part(phase, elapsed, form))
    if status is not None:
        parts.extend(_counter_parts(status, transports, form))
    return " | ".join(parts)


def _bar(share: float, room: int) -> str:
    filling = min(BAR_MOST, room - 3)  # the brackets and the space after them
    if filling < BAR_LEAST:
        return ""
    filled = int(share * filling)
    return "[" + "#" * filled + "-" * (filling - filled) + "] "


def progress_line(
    phase: JsonObject | None,
    elapsed: float,
    status: JsonObject | None,
    width: int | None,
    transports: Collection[str] = ("tcp", "udp"),
) -> str:
    """The progress of the current phase (its progress message, `elapsed` seconds in) and the
    live counters of `status`, for the proxies' `transports`.

    With a `width`, the line for a terminal that many columns wide: it always fits in
    `width - 1` columns (a line that reaches the last column wraps on some terminals), and
    shows a bar for the phase when there is room. Without one, the plain line for a log,
    with everything in it.
    """
    if width is None:
        return _text(phase, elapsed, status, transports)
    limit = max(1, width - 1)
    text = _fitting(lambda form: _text(phase, elapsed, status, transports, form), limit)
    duration = None if phase is None else phase_duration(phase)
    if duration is not None:
        share = min(1.0, elapsed / duration) if duration > 0 else 1.0
        text = _bar(share, limit - cells(text)) + text
    return text


def terminal_columns(out: TextIO) -> int:
    """The width of the terminal `out` writes to, read anew each time so that a resized
    window is followed; COLUMNS, when set, wins as it does for `shutil`."""
    if not os.environ.get("COLUMNS"):
        try:
            columns = os.get_terminal_size(out.fileno()).columns
        except (AttributeError, OSError, ValueError):
            columns = 0
        if columns > 0:  # a terminal nobody has sized says 0
            return columns
    return shutil.get_terminal_size().columns


class Live:
    """Progress of a timed run: one line redrawn in place on a terminal, plain lines otherwise.

    `line` prints a permanent line (a phase start, a record) above the redrawn one. After
    `close` nothing is redrawn; permanent lines still print.
    """

    def __init__(
        self,
        out: TextIO,
        interactive: bool,
        plain_every: float,
        transports: Collection[str] = ("tcp", "udp"),
        columns: Callable[[], int] | None = None,
    ) -> None:
        self.out = out
        self.interactive = interactive
        self.plain_every = plain_every
        self.transports = transports
        self.columns = columns or (lambda: terminal_columns(out))
        self.phase: JsonObject | None = None
        self.phase_began = 0.0
        self.status: JsonObject | None = None
        self.shown = False
        self.closed = False
        self.last_plain = 0.0

    def begin_phase(self, message: JsonObject) -> None:
        self.phase = message
        self.phase_began = time.monotonic()
        self.line(phase_header(message))

    def line(self, text: str) -> None:
        self._clear()
        self.out.write(text + "\n")
        self.out.flush()
        self._draw()

    def update(self, status: JsonObject) -> None:
        self.status = status
        if self.closed:
            return
        if self.interactive:
            self._draw()
        else:
            now = time.monotonic()
            if now - self.last_plain >= self.plain_every:
                self.last_plain = now
                self.out.write(self._text(None) + "\n")
                self.out.flush()

    def close(self) -> None:
        self._clear()
        self.closed = True

    def _clear(self) -> None:
        if self.shown:
            self.out.write(_REDRAW)
            self.out.flush()
            self.shown = False

    def _draw(self) -> None:
        """Draws the line anew, in one write so that a redraw never shows half a line."""
        if self.closed or not self.interactive:
            return
        if self.phase is not None or self.status is not None:
            text = self._text(self.columns())
            self.out.write((_REDRAW if self.shown else "") + text)
            self.out.flush()
            self.shown = True

    def _text(self, width: int | None) -> str:
        elapsed = time.monotonic() - self.phase_began
        return progress_line(self.phase, elapsed, self.status, width, self.transports)
