"""The `ostrel` command: check a run document, run it with live progress, or run the demo."""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import importlib.metadata
import json
import math
import os
import pathlib
import signal
import sys
from collections.abc import Callable, Coroutine, Sequence
from typing import Any, TextIO

from . import _display, report
from ._engine import Engine, JsonObject, check, field
from ._errors import DocumentError
from ._live import Live, terminal_columns
from ._session import (
    EXIT_DOCUMENT,
    EXIT_ENGINE,
    EXIT_OK,
    EXIT_SIGNAL,
    INTERRUPTED,
    Ending,
    Session,
    check_report_option,
    read_document,
    refused,
    with_report,
)

EPILOG = """\
exit status:
  0    the run completed (check: the document is valid; demo: it ran to the end)
  1    the engine failed, for example a listen address was already in use
  2    the document was refused or could not be read, or the command line is wrong
  130  interrupted by Ctrl-C (SIGINT); 143 stopped by SIGTERM. The engine is shut down
       cleanly first and the summary is still printed.
"""

TABLE_COLUMNS = 80  # the table of phases fits this, or a narrower terminal


def _json(value: Any) -> str:
    """JSON text as the engine writes it: compact, keys in their order, text unescaped."""
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def command_check(args: argparse.Namespace) -> int:
    text = read_document(args.file)
    if text is None:
        return EXIT_DOCUMENT
    try:
        check(text)
    except DocumentError as error:
        return refused(args.file, error)
    document = json.loads(text)
    print(f"{args.file}: valid run {_display.document_name(document)}")
    for line in _display.proxy_lines(document) + _display.phase_lines(document):
        print(line)
    return EXIT_OK


class RunScript:
    """What `ostrel run` shows: the endpoints, live progress, records, the table of phases
    and the summary."""

    def __init__(
        self,
        args: argparse.Namespace,
        engine: Engine,
        document: Any,
        records: TextIO | None,
        phases: TextIO | None = None,
    ) -> None:
        self.args = args
        self.engine = engine
        self.document = document
        self.records_out = records
        # The phases beside the records, so that `ostrel report` can draw them.
        self.phases_out = phases
        self.started_at: str | None = None
        # With --json, standard output carries the report alone.
        self.out: TextIO = sys.stderr if args.json else sys.stdout
        interactive = self.out.isatty()
        self.transports = _display.protocols(document)
        self.live = Live(self.out, interactive, args.interval, self.transports)
        self.tick = min(0.25, args.interval) if interactive else args.interval
        self.phases: list[tuple[JsonObject, JsonObject | None]] = []
        self.run_over = asyncio.Event()
        self.watcher: asyncio.Task[None] | None = None

    def say(self, text: str) -> None:
        self.live.line(text)

    def started(self, endpoints: JsonObject) -> list[Coroutine[Any, Any, None]]:
        self.say(f"run {_display.document_name(self.document)}: proxies listening")
        for line in _display.proxy_lines(self.document, endpoints):
            self.say(line)
        self.started_at = report.utc_now()
        self.watcher = asyncio.ensure_future(self.watch())
        readers = [self.follow_progress()]
        # The engine keeps what it hands out for the report, so --report reads records too.
        if self.args.records or self.records_out is not None or self.args.report is not None:
            readers.append(self.follow_records())
        return readers

    def write_phases(self, line: JsonObject) -> None:
        if self.phases_out is None:
            return
        try:
            self.phases_out.write(_json(line) + "\n")
            self.phases_out.flush()
        except OSError as error:
            print(
                f"ostrel: cannot write {self.phases_out.name}: {error.strerror};"
                " no more phases are written",
                file=sys.stderr,
            )
            self.phases_out = None

    async def follow_progress(self) -> None:
        async for message in self.engine.progress():
            try:
                began: JsonObject | None = await self.engine.status()
            except RuntimeError:
                began = None  # the run ended as the phase began
            self.phases.append((message, began))
            self.write_phases(report.phase_line(message))
            self.live.begin_phase(message)

    async def follow_records(self) -> None:
        async for record in self.engine.records():
            if self.records_out is not None:
                try:
                    self.records_out.write(_json(record) + "\n")
                except OSError as error:
                    print(
                        f"ostrel: cannot write {self.args.records_out}: {error.strerror};"
                        " no more records are written",
                        file=sys.stderr,
                    )
                    self.records_out = None
            if self.args.records:
                self.say(_display.record_line(record))

    async def watch(self) -> None:
        # Ends between two status calls, never inside one, so that no status operation still
        # holds the engine when shutdown comes.
        while not self.run_over.is_set():
            try:
                status = await self.engine.status()
            except RuntimeError:
                return
            self.live.update(status)
            with contextlib.suppress(TimeoutError):
                await asyncio.wait_for(self.run_over.wait(), self.tick)

    async def stopping(self, report: JsonObject | None) -> None:
        self.run_over.set()
        if self.watcher is not None:
            await self.watcher
        self.live.close()

    def finished(self, ending: Ending) -> None:
        if ending.report is not None:
            outcome = "completed"
        else:
            outcome = "interrupted" if ending.failure is None else "failed"
        self.write_phases(
            report.run_line(
                str(field(self.document, "name", 1)),
                self.started_at,
                report.utc_now(),
                outcome,
                list(self.engine.proxies()),
            )
        )
        if self.args.json:
            print(_json(ending.report if ending.report is not None else ending.summary))
        if ending.report is not None:
            done = ending.report
            print(
                f"run {json.dumps(done['run_name'])} completed:"
                f" {done['started_at']} to {done['completed_at']}",
                file=self.out,
            )
        elif ending.failure is None:
            print(INTERRUPTED, file=self.out)
        status = ending.summary["status"]
        if self.phases:
            width = min(TABLE_COLUMNS, terminal_columns(self.out)) - 1
            for line in _display.phase_table(self.phases, status, self.transports, width):
                print(line, file=self.out)
        for line in _display.summary_lines(ending.summary, self.engine.kernel_drops()):
            print(line, file=self.out)
        self.out.flush()


def command_run(args: argparse.Namespace) -> int:
    text = read_document(args.file)
    if text is None:
        return EXIT_DOCUMENT
    try:
        # Every check that needs no network, before anything binds.
        check(text)
        engine = Engine(text)
    except DocumentError as error:
        return refused(args.file, error)
    check_report_option(args)
    records: TextIO | None = None
    phases: TextIO | None = None
    if args.records_out is not None:
        beside = report.phases_path(args.records_out)
        try:
            records = open(args.records_out, "w", encoding="utf-8")
            phases = open(beside, "w", encoding="utf-8")
        except OSError as error:
            if records is not None:
                records.close()
            args.usage.error(f"argument --records-out: cannot write"
                             f" {error.filename or args.records_out}: {error.strerror or error}")
    try:
        script = RunScript(args, engine, json.loads(text), records, phases)
        return asyncio.run(
            with_report(Session(engine, script, args.file).execute(), engine, args.report,
                        script.out)
        )
    finally:
        if records is not None:
            records.close()
        if phases is not None:
            phases.close()


def command_report(args: argparse.Namespace) -> int:
    if not report.available():
        print(f"ostrel: writing a report needs Plotly: {report.INSTALL_HINT}", file=sys.stderr)
        return EXIT_DOCUMENT
    paths = list(args.files)
    # The phases `ostrel run` wrote beside the records come along unless named.
    for path in args.files:
        beside = str(report.phases_path(path))
        if beside not in paths and os.path.isfile(beside) and not path.endswith(".phases.jsonl"):
            paths.append(beside)
    try:
        log = report.read_files(paths)
    except OSError as error:
        print(f"ostrel: cannot read {error.filename}: {error.strerror or error}", file=sys.stderr)
        return EXIT_DOCUMENT
    except (ValueError, KeyError, TypeError) as error:
        print(f"ostrel: {error}", file=sys.stderr)
        return EXIT_DOCUMENT
    output = args.output or str(pathlib.Path(args.files[0]).with_suffix(".html"))
    try:
        report.write(output, log)
    except OSError as error:
        print(f"ostrel: cannot write {output}: {error.strerror or error}", file=sys.stderr)
        return EXIT_ENGINE
    except (ValueError, KeyError, TypeError) as error:
        print(f"ostrel: the records could not be read: {error!r}", file=sys.stderr)
        return EXIT_DOCUMENT
    print(f"{output}: {len(log.records):,} records, {len(log.phases)} phases")
    return EXIT_OK


def command_demo(args: argparse.Namespace) -> int:
    # Imported here: the demo's services and clients are of no use to the other commands.
    from . import demo

    return demo.main(args)


def greater_than_zero(what: str) -> Callable[[str], float]:
    """An argparse type: a finite number greater than zero."""

    def parse(text: str) -> float:
        try:
            value = float(text)
        except ValueError:
            value = math.nan
        if not (math.isfinite(value) and value > 0):
            raise argparse.ArgumentTypeError(
                f"must be {what} greater than zero, not {text!r}"
            )
        return value

    return parse


def _version() -> str:
    try:
        return importlib.metadata.version("ostrel")
    except importlib.metadata.PackageNotFoundError:
        return "(not installed)"


def parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(
        prog="ostrel",
        description="Network fault injection: run documents, live progress and a demo.",
        epilog="""\
commands:
  ostrel check FILE.json        validate a run document
  ostrel run FILE.json          start its proxies, walk its phases, show progress and a summary
  ostrel demo                   a self-contained tour of every fault on loopback (about 30 s)
  ostrel demo --print-config    the demo's run document, to start your own from
  ostrel report RECORDS.jsonl   an HTML report of a run from its --records-out file

""" + EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    top.add_argument("--version", action="version", version=f"%(prog)s {_version()}")
    commands = top.add_subparsers(dest="command", required=True, metavar="COMMAND")

    check = commands.add_parser(
        "check",
        help="validate a run document",
        description="Validate a run document; a refusal shows the path, the message and a hint.",
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    check.add_argument("file", metavar="FILE.json", help="the run document ('-' reads stdin)")
    check.set_defaults(handler=command_check, usage=check)

    run = commands.add_parser(
        "run",
        help="run a document's phases with live progress",
        description=(
            "Start the engine on a run document, print the bound endpoints, walk the phases on"
            " their durations with live progress, then shut down and print a table of the"
            " phases and the summary. A last phase without a duration lasts until Ctrl-C."
        ),
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    run.add_argument("file", metavar="FILE.json", help="the run document ('-' reads stdin)")
    run.add_argument(
        "--records", action="store_true", help="print one line per finished connection or exchange"
    )
    run.add_argument(
        "--records-out",
        metavar="FILE",
        help="write every transport record to FILE as JSON Lines, and the phases beside it"
        " (records.jsonl: records.phases.jsonl), for `ostrel report`",
    )
    run.add_argument(
        "--report",
        metavar="FILE.html",
        help="write an HTML report of the run to FILE.html at the end (needs the extra"
        " ostrel[report])",
    )
    run.add_argument(
        "--json",
        action="store_true",
        help="print the raw run report (the final summary when interrupted) on stdout;"
        " progress goes to stderr",
    )
    run.add_argument(
        "--interval",
        type=greater_than_zero("a number of seconds"),
        default=1.0,
        metavar="SECONDS",
        help="seconds between progress lines when the output is not a terminal (default 1)",
    )
    run.set_defaults(handler=command_run, usage=run)

    demo = commands.add_parser(
        "demo",
        help="a self-contained tour of every fault on loopback",
        description=(
            "Start a TCP echo service and a DNS-style UDP service on loopback, put the engine in"
            " front of them with the demo's run document, drive client traffic through every"
            " proxy and show, phase by phase, what the clients experienced next to the engine's"
            " counters. Needs no file and no outside service; ends by itself."
        ),
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    demo.add_argument(
        "--print-config", action="store_true", help="print the demo's run document and exit"
    )
    demo.add_argument(
        "--time-scale",
        type=greater_than_zero("a factor"),
        default=1.0,
        metavar="FACTOR",
        help="multiply every phase duration by FACTOR (0.1 runs the demo in about 3 s)",
    )
    demo.add_argument(
        "--config",
        metavar="FILE.json",
        help="run another document instead; its TCP proxies are pointed at the demo's echo"
        " service and its UDP proxies at the demo's DNS service",
    )
    demo.add_argument(
        "--report",
        metavar="FILE.html",
        help="write an HTML report of the demo's run to FILE.html at the end (needs the extra"
        " ostrel[report])",
    )
    demo.set_defaults(handler=command_demo, usage=demo)

    report_command = commands.add_parser(
        "report",
        help="an HTML report of a run from its records",
        description=(
            "Write one self-contained HTML file from the records `ostrel run --records-out`"
            " wrote and the phases it wrote beside them: a timeline of the phases and of every"
            " connection and exchange, per phase and proxy what went through and what the"
            " faults did, and the distribution of durations. It opens offline in any browser."
            " Needs the extra ostrel[report]."
        ),
        epilog="""\
exit status:
  0    the report was written
  1    the report could not be written
  2    a file could not be read or holds a line that is not a record, Plotly is not
       installed, or the command line is wrong
""",
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    report_command.add_argument(
        "files",
        nargs="+",
        metavar="RECORDS.jsonl",
        help="JSON Lines of records, phases or both; the phases file beside a records file is"
        " read too",
    )
    report_command.add_argument(
        "-o",
        "--output",
        metavar="FILE.html",
        help="where to write the report (default: the first file with the suffix .html)",
    )
    report_command.set_defaults(handler=command_report, usage=report_command)
    return top


def main(argv: Sequence[str] | None = None) -> int:
    args = parser().parse_args(argv)
    try:
        code: int = args.handler(args)
    except KeyboardInterrupt:  # before the engine runs, while a document is being read
        return EXIT_SIGNAL[signal.SIGINT]
    return code


if __name__ == "__main__":
    sys.exit(main())
