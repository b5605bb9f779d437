"""Loopback services to put the engine in front of, for tests and demos.

`EchoServer` (TCP) sends back every byte it receives; `DnsServer` (UDP) answers every DNS
query with one address. Both bind a free port on 127.0.0.1 unless told otherwise, and work
either way round:

    with EchoServer() as echo:                  # on a thread of its own, for synchronous tests
        document = faults.document("t", [faults.tcp_proxy("echo", echo.address)], ...)

    async with DnsServer() as resolver:         # on the running event loop
        ...

`lookup` is a small blocking DNS client that returns the answer as a `DnsAnswer`, which is
how a test sees what a DNS fault did to a query; `dns_query` and `parse_answer` are its two
halves for clients of one's own.
"""

from __future__ import annotations

import asyncio
import contextlib
import ipaddress
import random
import socket
import struct
import threading
import time
from dataclasses import dataclass
from types import TracebackType
from typing import Any, Self, cast

__all__ = ["DnsAnswer", "DnsServer", "EchoServer", "dns_query", "lookup", "parse_answer"]

_HEADER = struct.Struct("!HHHHHH")
_RCODES = {0: "NOERROR", 1: "FORMERR", 2: "SERVFAIL", 3: "NXDOMAIN", 4: "NOTIMP", 5: "REFUSED"}
_TYPE_A = 1
_CLASS_IN = 1
_CLOSE_PATIENCE = 5.0  # seconds closing waits for the handlers of cut connections


class _Service:
    """A server on loopback that runs on the caller's event loop (`async with`) or on an event
    loop of its own on a daemon thread (`with`)."""

    def __init__(self, host: str = "127.0.0.1", port: int = 0) -> None:
        self.host = host
        self.port = port
        self._thread: threading.Thread | None = None
        self._loop: asyncio.AbstractEventLoop | None = None

    @property
    def address(self) -> str:
        """Where the service listens, as a run document writes an upstream: "127.0.0.1:7000",
        "[::1]:7000"."""
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"{host}:{self.port}"

    async def _open(self) -> None:
        raise NotImplementedError

    async def _close(self) -> None:
        raise NotImplementedError

    async def __aenter__(self) -> Self:
        await self._open()
        return self

    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        await self._close()

    def __enter__(self) -> Self:
        loop = asyncio.new_event_loop()
        self._loop = loop
        self._thread = threading.Thread(
            target=loop.run_forever, name=f"ostrel-{type(self).__name__}", daemon=True
        )
        self._thread.start()
        try:
            asyncio.run_coroutine_threadsafe(self._open(), loop).result()
        except BaseException:
            self._stop_thread()
            raise
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        try:
            if self._loop is not None:
                asyncio.run_coroutine_threadsafe(self._close(), self._loop).result()
        finally:
            self._stop_thread()

    def _stop_thread(self) -> None:
        loop, thread = self._loop, self._thread
        self._loop = self._thread = None
        if loop is None or thread is None:
            return
        loop.call_soon_threadsafe(loop.stop)
        thread.join()
        loop.close()

    def _bound(self, sockname: tuple[Any, ...]) -> None:
        self.host, self.port = sockname[0], sockname[1]


class EchoServer(_Service):
    """A TCP service that sends back every byte it receives and half-closes its side when the
    client half-closes; `connections` counts the connections it has accepted."""

    def __init__(self, host: str = "127.0.0.1", port: int = 0) -> None:
        super().__init__(host, port)
        self.connections = 0
        self._server: asyncio.Server | None = None
        self._open_connections: dict[asyncio.Task[Any], asyncio.StreamWriter] = {}

    async def _open(self) -> None:
        self._server = await asyncio.start_server(self._serve, self.host, self.port)
        self._bound(self._server.sockets[0].getsockname())

    async def _close(self) -> None:
        if self._server is None:
            return
        self._server.close()
        self._server = None
        # Connections a client still holds are cut rather than waited for, so that closing
        # never hangs on a client; their handlers then end at once.
        for writer in self._open_connections.values():
            writer.transport.abort()
        if self._open_connections:
            await asyncio.wait(self._open_connections, timeout=_CLOSE_PATIENCE)

    async def _serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        self.connections += 1
        task = asyncio.current_task()
        if task is not None:
            self._open_connections[task] = writer
        try:
            while data := await reader.read(65536):
                writer.write(data)
                await writer.drain()
            if writer.can_write_eof():
                writer.write_eof()
                await writer.drain()
        except OSError:
            pass  # the client reset or the proxy gave up: the next connection is unaffected
        finally:
            writer.close()
            if task is not None:
                self._open_connections.pop(task, None)


class DnsServer(_Service):
    """A DNS-style UDP service: a query for an A record gets `answer` with a TTL of 60 s, a
    query of any other type an answer with no records; datagrams that are not one-question
    queries go unanswered. `queries` counts the queries it has answered."""

    def __init__(
        self, host: str = "127.0.0.1", port: int = 0, *, answer: str = "127.0.0.1"
    ) -> None:
        super().__init__(host, port)
        self.answer = answer
        self._address = ipaddress.IPv4Address(answer).packed
        self.queries = 0
        self._transport: asyncio.DatagramTransport | None = None

    async def _open(self) -> None:
        loop = asyncio.get_running_loop()
        transport, _ = await loop.create_datagram_endpoint(
            lambda: _DnsProtocol(self), local_addr=(self.host, self.port)
        )
        self._transport = transport
        self._bound(transport.get_extra_info("sockname"))

    async def _close(self) -> None:
        if self._transport is not None:
            self._transport.close()
            self._transport = None

    def respond(self, query: bytes) -> bytes | None:
        """The answer this service gives to `query`, None for no answer."""
        end = _question_end(query)
        if end is None or query[2] & 0x80:  # not a question, or itself an answer
            return None
        query_type = struct.unpack_from("!H", query, end - 4)[0]
        records = b""
        if query_type == _TYPE_A:
            # The name is a pointer to the question's, which always starts at offset 12.
            records = b"\xc0\x0c" + struct.pack("!HHIH", _TYPE_A, _CLASS_IN, 60, 4) + self._address
        flags = 0x8180 | (query[2] << 8 & 0x0100)  # an answer that keeps "recursion desired"
        query_id = struct.unpack_from("!H", query)[0]
        header = _HEADER.pack(query_id, flags, 1, 1 if records else 0, 0, 0)
        return header + query[12:end] + records


class _DnsProtocol(asyncio.DatagramProtocol):
    def __init__(self, server: DnsServer) -> None:
        self.server = server
        self.transport: asyncio.DatagramTransport | None = None

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        self.transport = cast(asyncio.DatagramTransport, transport)

    def datagram_received(self, data: bytes, addr: tuple[str | Any, int]) -> None:
        answer = self.server.respond(data)
        if answer is not None and self.transport is not None:
            self.server.queries += 1
            self.transport.sendto(answer, addr)


def _name_end(message: bytes, offset: int) -> int:
    """Offset just past the (possibly compressed) name that starts at `offset`."""
    while True:
        if offset >= len(message):
            raise ValueError("a name runs past the end of the message")
        length = message[offset]
        if length & 0xC0 == 0xC0:
            if offset + 2 > len(message):
                raise ValueError("a name pointer runs past the end of the message")
            return offset + 2
        if length & 0xC0:
            raise ValueError(f"label length byte {length:#04x} is not valid")
        if length == 0:
            return offset + 1
        offset += 1 + length


def _question_end(message: bytes) -> int | None:
    """Offset just past the question of a one-question DNS message, if it has one."""
    if len(message) < _HEADER.size or struct.unpack_from("!H", message, 4)[0] != 1:
        return None
    try:
        end = _name_end(message, _HEADER.size) + 4
    except ValueError:
        return None
    return end if end <= len(message) else None


def dns_query(name: str, query_id: int = 0, *, query_type: int = _TYPE_A) -> bytes:
    """A standard recursive query for `name` (an A record unless told otherwise)."""
    labels = [label.encode("ascii") for label in name.rstrip(".").split(".")] if name else []
    if any(not 0 < len(label) < 64 for label in labels):
        raise ValueError(f"{name!r} is not a DNS name: each label takes 1 to 63 characters")
    encoded = b"".join(bytes([len(label)]) + label for label in labels) + b"\0"
    if len(encoded) > 255:
        raise ValueError(f"{name!r} is longer than a DNS name may be")
    header = _HEADER.pack(query_id & 0xFFFF, 0x0100, 1, 0, 0, 0)
    return header + encoded + struct.pack("!HH", query_type, _CLASS_IN)


@dataclass(frozen=True)
class DnsAnswer:
    """What a DNS answer says: its id, response code, truncation bit and the IPv4 addresses
    of its A records, in the order given."""

    id: int
    rcode: int
    truncated: bool
    addresses: tuple[str, ...]

    @property
    def status(self) -> str:
        """The response code's name: "NOERROR", "NXDOMAIN", "REFUSED", "SERVFAIL", ..."""
        return _RCODES.get(self.rcode, f"RCODE {self.rcode}")


def parse_answer(message: bytes) -> DnsAnswer:
    """Reads a DNS answer; ValueError for a datagram that is not one."""
    if len(message) < _HEADER.size:
        raise ValueError(f"{len(message)} bytes are too few for a DNS header")
    answer_id, flags, questions, answers, _, _ = _HEADER.unpack_from(message)
    if not flags & 0x8000:
        raise ValueError("the message is a query, not an answer")
    offset = _HEADER.size
    for _ in range(questions):
        offset = _name_end(message, offset) + 4
    addresses = []
    for _ in range(answers):
        offset = _name_end(message, offset)
        if offset + 10 > len(message):
            raise ValueError("a record runs past the end of the message")
        record_type, record_class, _, length = struct.unpack_from("!HHIH", message, offset)
        offset += 10
        data = message[offset : offset + length]
        if len(data) != length:
            raise ValueError("a record's data runs past the end of the message")
        if record_type == _TYPE_A and record_class == _CLASS_IN and length == 4:
            addresses.append(str(ipaddress.IPv4Address(data)))
        offset += length
    if offset > len(message):
        raise ValueError("the question runs past the end of the message")
    return DnsAnswer(answer_id, flags & 0x000F, bool(flags & 0x0200), tuple(addresses))


def lookup(
    host: str,
    port: int,
    name: str = "service.ostrel.test",
    *,
    query_type: int = _TYPE_A,
    timeout: float = 2.0,
) -> DnsAnswer:
    """Sends one query to `host`:`port` over UDP and returns its answer. TimeoutError when none
    came within `timeout` seconds; answers to other queries and datagrams that are not
    answers are skipped."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    query_id = random.getrandbits(16)
    deadline = time.monotonic() + timeout
    with socket.socket(family, socket.SOCK_DGRAM) as sock:
        sock.connect((host, port))
        sock.send(dns_query(name, query_id, query_type=query_type))
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no DNS answer from {host}:{port} within {timeout} s")
            sock.settimeout(left)
            try:
                data = sock.recv(65535)
            except TimeoutError:
                continue
            with contextlib.suppress(ValueError):
                answer = parse_answer(data)
                if answer.id == query_id:
                    return answer
