"""The demo's clients: round-trip probes and a bulk transfer through each TCP proxy, DNS
queries through each UDP proxy, each counting what it saw into the current phase's view."""

from __future__ import annotations

import asyncio
import os
import socket
from collections import Counter
from dataclasses import dataclass, field
from typing import Any

from ._display import phase_duration
from ._engine import split_address
from .testing import dns_query, parse_answer

JsonObject = dict[str, Any]

ANSWER_ADDRESS = "127.0.0.1"  # what the demo's DNS service answers
QUERY_NAME = "demo.ostrel.test"

PROBE_BYTES = 64
PROBE_PAUSE = 0.02  # seconds between two round-trip probes of one client
BULK_CHUNK = 4096
BULK_WINDOW = 16384  # bytes a bulk client keeps in flight
BULK_RATE = 1024 * 1024  # bytes per second a bulk client offers, so the demo stays light
POLL = 0.1  # seconds a bulk read waits before the client looks again
STOP_PATIENCE = 10.0  # seconds the clients may take to stop


@dataclass
class PhaseView:
    """What the clients saw during one phase."""

    message: JsonObject
    began: float
    status: JsonObject | None = None
    rtts_ms: list[float] = field(default_factory=list)
    timeouts: int = 0
    resets: int = 0
    errors: int = 0
    bulk_bytes: int = 0
    answers: Counter[str] = field(default_factory=Counter)

    def op_timeout(self) -> float:
        # Short enough that a blackhole phase shows several timeouts even when the first probe
        # of the phase starts late (a probe of the phase before may still be waiting), long
        # enough for latency.
        duration = phase_duration(self.message)
        return 1.0 if duration is None else max(0.15, min(1.0, duration / 4))


def answer_outcome(datagram: bytes, query_id: int) -> str | None:
    """What a client makes of a DNS answer; None for an answer to some other query."""
    try:
        answer = parse_answer(datagram)
    except ValueError:
        return "malformed"
    if answer.id != query_id:
        return None
    if answer.truncated:
        return "TRUNCATED"
    if answer.rcode != 0:
        return answer.status
    if not answer.addresses:
        return "NOERROR (no answer)"
    if answer.addresses != (ANSWER_ADDRESS,):
        return "NOERROR (other address)"
    return "NOERROR"


class Clients:
    """The clients of every proxy, each counting into `current`, the view of the phase under
    way (None before the first)."""

    def __init__(self) -> None:
        self.current: PhaseView | None = None
        self.stopping = False
        self.tasks: list[asyncio.Task[None]] = []
        self.loop = asyncio.get_running_loop()

    def start(self, endpoints: JsonObject) -> None:
        for address in endpoints["tcp"]:
            host, port = split_address(address)
            self.tasks.append(asyncio.ensure_future(self.probe(host, port)))
            self.tasks.append(asyncio.ensure_future(self.bulk(host, port)))
        for address in endpoints["udp"]:
            host, port = split_address(address)
            self.tasks.append(asyncio.ensure_future(self.resolve(host, port)))

    async def stop(self) -> None:
        self.stopping = True
        for task in self.tasks:
            task.cancel()
        if self.tasks:
            await asyncio.wait(self.tasks, timeout=STOP_PATIENCE)

    def timeout(self) -> float:
        return self.current.op_timeout() if self.current else 1.0

    async def probe(self, host: str, port: int) -> None:
        payload = os.urandom(PROBE_BYTES)
        while not self.stopping:
            view, timeout = self.current, self.timeout()
            writer: asyncio.StreamWriter | None = None
            try:
                async with asyncio.timeout(timeout):
                    reader, writer = await asyncio.open_connection(host, port)
                began = self.loop.time()
                writer.write(payload)
                async with asyncio.timeout(timeout):
                    echoed = await reader.readexactly(len(payload))
                took = (self.loop.time() - began) * 1000
                if view is not None:
                    if echoed == payload:
                        view.rtts_ms.append(took)
                    else:
                        view.errors += 1
            except TimeoutError:
                if view is not None:
                    view.timeouts += 1
            except (asyncio.IncompleteReadError, ConnectionResetError):
                if view is not None:
                    view.resets += 1
            except OSError:
                if view is not None:
                    view.errors += 1
            finally:
                if writer is not None:
                    writer.transport.abort()
            await asyncio.sleep(PROBE_PAUSE)

    async def bulk(self, host: str, port: int) -> None:
        chunk = b"x" * BULK_CHUNK
        while not self.stopping:
            writer: asyncio.StreamWriter | None = None
            try:
                async with asyncio.timeout(self.timeout()):
                    reader, writer = await asyncio.open_connection(host, port)
                in_flight, sent, began = 0, 0, self.loop.time()
                while not self.stopping:
                    ahead = sent / BULK_RATE - (self.loop.time() - began)
                    if in_flight < BULK_WINDOW and ahead <= 0:
                        writer.write(chunk)
                        in_flight += len(chunk)
                        sent += len(chunk)
                    try:
                        async with asyncio.timeout(POLL if ahead <= 0 else min(POLL, ahead)):
                            data = await reader.read(65536)
                    except TimeoutError:
                        continue
                    if not data:
                        break
                    in_flight -= len(data)
                    if self.current is not None:
                        self.current.bulk_bytes += len(data)
            except (OSError, TimeoutError):
                pass
            finally:
                if writer is not None:
                    writer.transport.abort()
            await asyncio.sleep(PROBE_PAUSE)

    async def resolve(self, host: str, port: int) -> None:
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        with socket.socket(family, socket.SOCK_DGRAM) as sock:
            sock.setblocking(False)
            await self.loop.sock_connect(sock, (host, port))
            query_id = 0
            while not self.stopping:
                view, timeout = self.current, self.timeout()
                query_id = (query_id + 1) & 0xFFFF
                outcome = "no answer (timeout)"
                try:
                    await self.loop.sock_sendall(sock, dns_query(QUERY_NAME, query_id))
                    async with asyncio.timeout(timeout):
                        outcome = await self._answer(sock, query_id)
                except TimeoutError:
                    pass
                except OSError as error:
                    outcome = f"error ({error.strerror})"
                if view is not None:
                    view.answers[outcome] += 1
                await asyncio.sleep(PROBE_PAUSE * 2)

    async def _answer(self, sock: socket.socket, query_id: int) -> str:
        # Answers to earlier queries that timed out may still arrive; they are skipped.
        while True:
            outcome = answer_outcome(await self.loop.sock_recv(sock, 4096), query_id)
            if outcome is not None:
                return outcome
