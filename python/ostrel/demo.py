"""`ostrel demo`: every fault, phase by phase, against services the demo starts itself.

A TCP echo service and a DNS-style UDP service listen on loopback; the engine sits in front of
both; clients measure round trips, throughput and DNS answers through the proxies while a timed
run walks the phases; after each phase the clients' view is shown next to the engine's counters.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import sys
from collections.abc import Coroutine
from typing import Any

from . import _display
from ._demo_clients import ANSWER_ADDRESS, Clients, PhaseView
from ._demo_document import document, point_upstreams
from ._demo_report import faults_text, phase_report
from ._engine import Engine, JsonObject, check
from ._errors import DocumentError
from ._session import (
    EXIT_DOCUMENT,
    EXIT_OK,
    INTERRUPTED,
    Ending,
    Session,
    read_document,
    refused,
)
from .testing import DnsServer, EchoServer


class DemoScript:
    """What the demo shows around the session: a report per phase and the engine's totals."""

    def __init__(self, engine: Engine, document: Any) -> None:
        self.engine = engine
        self.document = document
        self.clients = Clients()
        self.records = 0

    def started(self, endpoints: JsonObject) -> list[Coroutine[Any, Any, None]]:
        print("ostrel demo: an echo service (tcp) and a DNS-style service (udp) on loopback,")
        print("the engine in front of them; clients probe through every proxy:")
        for line in _display.proxy_lines(self.document, endpoints):
            print(line)
        sys.stdout.flush()
        self.clients.start(endpoints)
        return [self.follow(), self.count_records()]

    async def follow(self) -> None:
        """Starts a new view at every phase the run begins, and reports on the one it ends."""
        loop = asyncio.get_running_loop()
        async for message in self.engine.progress():
            ended, previous = loop.time(), self.clients.current
            self.clients.current = PhaseView(message, ended)
            try:
                status = await self.engine.status()
            except RuntimeError:
                return  # the run ended and the engine is shutting down
            self.clients.current.status = status
            if previous is not None:
                self.report(previous, ended, status)
            print(_display.phase_header(message) + ": " + faults_text(message["proxies"]))
            sys.stdout.flush()

    async def count_records(self) -> None:
        # Read so that the engine's record queue never overflows; the counters say the rest.
        async for _ in self.engine.records():
            self.records += 1

    async def stopping(self, report: JsonObject | None) -> None:
        ended = asyncio.get_running_loop().time()
        await self.clients.stop()
        if self.clients.current is not None and report is not None:
            self.report(self.clients.current, ended, report["transport"]["status"])

    def finished(self, ending: Ending) -> None:
        if ending.report is None and ending.failure is None:
            print(INTERRUPTED)
        print(f"engine totals ({self.records} transport records):")
        for line in _display.summary_lines(ending.summary, self.engine.kernel_drops()):
            print("  " + line)
        sys.stdout.flush()

    def report(self, view: PhaseView, ended: float, status: JsonObject) -> None:
        for line in phase_report(view, ended, status):
            print(line)
        sys.stdout.flush()


async def _demo(doc: Any, source: str, report: str | None) -> int:
    # Imported here: the command line imports this module only for the demo.
    from ._session import with_report

    async with EchoServer() as echo, DnsServer(answer=ANSWER_ADDRESS) as resolver:
        point_upstreams(doc, echo.address, resolver.address)
        try:
            engine = Engine(doc)
        except DocumentError as error:
            return refused(source, error)
        return await with_report(
            Session(engine, DemoScript(engine, doc), source).execute(), engine, report, sys.stdout
        )


def main(args: argparse.Namespace) -> int:
    """`ostrel demo` with the command line's arguments."""
    if args.print_config:
        print(json.dumps(document(args.time_scale), indent=2))
        return EXIT_OK
    from ._session import check_report_option

    check_report_option(args)
    if args.config is None:
        return asyncio.run(_demo(document(args.time_scale), "demo document", args.report))
    text = read_document(args.config)
    if text is None:
        return EXIT_DOCUMENT
    try:
        check(text)  # as written, so that a refusal's line and column are the file's
    except DocumentError as error:
        return refused(args.config, error)
    return asyncio.run(_demo(json.loads(text), args.config, args.report))
