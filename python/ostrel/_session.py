"""One engine's life under a command: start, the timed run, signals, shutdown and the drain of
what the engine still has to say. `ostrel run` and `ostrel demo` differ only in what they show
around it."""

from __future__ import annotations

import argparse
import asyncio
import errno
import os
import signal
import sys
from collections.abc import Coroutine, Sequence
from dataclasses import dataclass
from typing import Any, Protocol, TextIO

from . import _display, report
from ._engine import Engine, JsonObject
from ._errors import DocumentError

EXIT_OK = 0
EXIT_ENGINE = 1
EXIT_DOCUMENT = 2
EXIT_SIGNAL = {signal.SIGINT: 130, signal.SIGTERM: 143}

INTERRUPTED = "interrupted: the engine has been shut down"

# Cancelling an awaited operation ends it on the engine's runtime a moment later; until then it
# still holds the running engine, and shutdown refuses with an error of this kind.
_BUSY = "busy"
SHUTDOWN_PATIENCE = 10.0  # seconds
DRAIN_PATIENCE = 10.0  # seconds to read the records still queued after shutdown


def read_document(path: str) -> str | None:
    """The text of the document at `path` ("-": standard input), or None after saying why it
    cannot be read."""
    try:
        if path == "-":
            return sys.stdin.read()
        with open(path, encoding="utf-8") as f:
            return f.read()
    except (OSError, UnicodeDecodeError) as error:
        reason = error.strerror if isinstance(error, OSError) and error.strerror else str(error)
        print(f"ostrel: cannot read {path}: {reason}", file=sys.stderr)
        return None


def refused(source: str, error: DocumentError) -> int:
    for line in _display.refusal_lines(source, error):
        print(line, file=sys.stderr)
    return EXIT_DOCUMENT


class Signals:
    """Turns SIGINT and SIGTERM into the cancellation of the operation under way.

    A second signal ends the process at once, for a shutdown that does not finish.
    """

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self.loop = loop
        self.code: int | None = None
        self.target: asyncio.Future[Any] | None = None
        for sig in EXIT_SIGNAL:
            loop.add_signal_handler(sig, self._signalled, sig)

    def _signalled(self, sig: signal.Signals) -> None:
        if self.code is not None:
            os._exit(EXIT_SIGNAL[sig])
        self.code = EXIT_SIGNAL[sig]
        if self.target is not None:
            self.target.cancel()

    def interruptible(self, operation: asyncio.Future[Any]) -> None:
        """Makes `operation` the one a signal cancels; one that came before is honoured."""
        self.target = operation
        if self.code is not None:
            operation.cancel()

    def close(self) -> None:
        for sig in EXIT_SIGNAL:
            self.loop.remove_signal_handler(sig)


@dataclass
class Ending:
    """How a session ended, once the engine has shut down."""

    report: JsonObject | None
    """The run report, when the timed run completed."""
    failure: str | None
    """The engine's text, when the timed run failed."""
    summary: JsonObject
    """The engine's summary after shutdown: every counter, every record."""
    signal_code: int | None
    """The exit code of the signal that interrupted the session, if one did."""

    @property
    def code(self) -> int:
        if self.failure is not None:
            return EXIT_ENGINE
        return self.signal_code if self.signal_code is not None else EXIT_OK


class Script(Protocol):
    """What a command shows around the session."""

    def started(self, endpoints: JsonObject) -> Sequence[Coroutine[Any, Any, None]]:
        """The proxies listen at `endpoints`; returns readers that end once the engine has shut
        down and their queue is empty (progress, records)."""
        ...

    async def stopping(self, report: JsonObject | None) -> None:
        """The timed run is over; anything that still calls the engine stops here."""
        ...

    def finished(self, ending: Ending) -> None:
        """The engine has shut down and the readers are drained."""
        ...


class Session:
    """Runs an engine's timed run from start to drained shutdown for a `Script`, and gives
    the exit code: 0 when the run completed, 1 when the engine failed, 130 or 143 after SIGINT
    or SIGTERM, which shut the engine down in order."""

    def __init__(self, engine: Engine, script: Script, source: str) -> None:
        self.engine = engine
        self.script = script
        self.source = source  # how a refusal names the document

    async def execute(self) -> int:
        signals = Signals(asyncio.get_running_loop())
        try:
            return await self._execute(signals)
        finally:
            signals.close()

    async def _execute(self, signals: Signals) -> int:
        start = asyncio.ensure_future(self.engine.start())
        signals.interruptible(start)
        try:
            endpoints = await start
        except asyncio.CancelledError:
            if signals.code is None:
                raise
            if self.engine.alive():  # it started as the signal came
                await shutdown(self.engine)
            return signals.code
        except DocumentError as error:
            return refused(self.source, error)
        except RuntimeError as error:
            _print_lines(_display.failure_lines("the engine could not start", error))
            return EXIT_ENGINE
        readers = [asyncio.ensure_future(reader) for reader in self.script.started(endpoints)]

        run = asyncio.ensure_future(self.engine.run())
        signals.interruptible(run)
        report: JsonObject | None = None
        failure: str | None = None
        try:
            report = await run
        except asyncio.CancelledError:
            if signals.code is None:
                raise
        except RuntimeError as error:
            failure = str(error)
        signals.target = None
        await self.script.stopping(report)

        try:
            summary = await shutdown(self.engine)
        except RuntimeError as error:
            _print_lines(_display.failure_lines("the engine did not shut down cleanly", error))
            return EXIT_ENGINE
        finally:
            await _drain(readers)
        if failure is not None:
            print(f"ostrel: the run failed: {failure}", file=sys.stderr)
        ending = Ending(report, failure, summary, signals.code)
        self.script.finished(ending)
        return ending.code


async def shutdown(engine: Engine) -> JsonObject:
    """Shuts the engine down, waiting for cancelled operations to let go of it first."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + SHUTDOWN_PATIENCE
    while True:
        try:
            return await engine.shutdown()
        except RuntimeError as error:
            if getattr(error, "kind", None) != _BUSY or loop.time() > deadline:
                raise
        await asyncio.sleep(0.02)


async def _drain(readers: Sequence[asyncio.Future[None]]) -> None:
    """Lets the readers empty their queues, which end after shutdown; one still waiting after
    `DRAIN_PATIENCE` is cancelled, since its operation would otherwise still be pending when
    the interpreter exits."""
    if not readers:
        return
    done, pending = await asyncio.wait(readers, timeout=DRAIN_PATIENCE)
    for reader in pending:
        reader.cancel()
    for reader in done:
        reader.result()


def _print_lines(lines: list[str]) -> None:
    for line in lines:
        print(line, file=sys.stderr)


def check_report_option(args: argparse.Namespace) -> None:
    """Refuses --report before anything runs when the report could not be written at the
    end: Plotly missing, or a folder that is not there."""
    if args.report is None:
        return
    if not report.available():
        args.usage.error(f"argument --report: writing a report needs Plotly: {report.INSTALL_HINT}")
    if not os.path.isdir(os.path.dirname(os.path.abspath(args.report))):
        reason = os.strerror(errno.ENOENT)
    elif os.path.isdir(args.report):
        reason = os.strerror(errno.EISDIR)
    else:
        return
    args.usage.error(f"argument --report: cannot write {args.report}: {reason}")


async def with_report(
    session: Coroutine[Any, Any, int], engine: Engine, path: str | None, out: TextIO
) -> int:
    """The session, then the report of what the engine recorded, also after an interruption
    or a failed run: that is when a report is most wanted."""
    code = await session
    if path is not None and engine.summary() is not None:
        try:
            await engine.report(path)
        except OSError as error:
            print(f"ostrel: cannot write the report {path}: {error.strerror or error}",
                  file=sys.stderr)
            return code or EXIT_ENGINE
        print(f"report written to {path}", file=out)
    return code
