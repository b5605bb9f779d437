"""`Engine`: the native engine for asyncio code, with dicts in and decoded JSON out."""

from __future__ import annotations

import asyncio
import contextlib
import json
from collections import deque
from collections.abc import AsyncIterator, Awaitable, Mapping, Sequence
from types import TracebackType
from typing import Any, Protocol, TypeVar

import _ostrel

from ._errors import DocumentError, native_engine

JsonObject = dict[str, Any]
"""A decoded JSON object as the engine writes it."""

Document = Mapping[str, Any] | str
"""A run document, either as its JSON text or as the value that JSON text decodes to."""

Faults = Sequence[Mapping[str, Any]] | Mapping[str, Any] | str
"""Faults for one proxy: a list of fault objects, a single one, or a JSON array as text."""

# Records the engine handed out (or a failure report drained) are kept, the newest this many,
# so that a failing test can show what the network did last.
RECENT_RECORDS = 50

_T = TypeVar("_T")


def _text(value: Any) -> str:
    return value if isinstance(value, str) else json.dumps(value)


def _faults_text(faults: Faults) -> str:
    if isinstance(faults, Mapping):
        return json.dumps([faults])
    return _text(faults)


def _object(text: str) -> JsonObject:
    value: JsonObject = json.loads(text)
    return value


def _optional_object(text: str | None) -> JsonObject | None:
    return None if text is None else _object(text)


def _list(text: str) -> list[JsonObject]:
    value: list[JsonObject] = json.loads(text)
    return value


def field(value: Any, name: str, index: int) -> Any:
    """A field of a document object, which the engine also reads written as an array of its
    values in declared order."""
    return value[name] if isinstance(value, Mapping) else value[index]


def tag(value: Any) -> str:
    """An enumeration's tag, which the engine also reads written as {"tag": null}."""
    return value if isinstance(value, str) else str(next(iter(value)))


def split_address(address: str) -> tuple[str, int]:
    """("::1", 8080) from "[::1]:8080": the host as `socket.create_connection` takes it."""
    host, _, port = address.rpartition(":")
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    return host, int(port)


async def wait_native(operation: Awaitable[_T], timeout: float | None) -> _T:
    """Awaits a native operation for at most `timeout` seconds, then cancels it and raises
    TimeoutError. The native future itself is cancelled, not a task around it: its result
    arrives on this loop, so a cancel that comes after it fails and the result is returned,
    and a record read just as the time ran out is never lost."""
    future = asyncio.ensure_future(operation)
    if timeout is None:
        return await future
    if timeout < 0:
        raise ValueError(f"timeout must not be negative, not {timeout}")
    try:
        await asyncio.wait({future}, timeout=timeout)
    except asyncio.CancelledError:
        future.cancel()
        raise
    if future.cancel():
        raise TimeoutError(f"no result within {timeout} s")
    return future.result()


def check(document: Document) -> None:
    """Makes every check the engine makes of a document before it touches the network: the
    reader's, validation's, and those `start` makes before it binds (listen addresses with a
    port, faults their proxy's protocol supports). A refusal raises `DocumentError`; a document
    that passes fails at start only for what needs the network (a port in use, a name that
    does not resolve)."""
    text = _text(document)
    checker = getattr(_ostrel, "check", None)
    if checker is None:
        native_engine(text, None, document)
        return
    try:
        checker(text)
    except ValueError as error:
        raise DocumentError.from_native(error, document) from None


class Engine:
    """An engine built from a run document; `async with` starts it and shuts it down.

    The document is read and validated at once: a document the engine cannot use raises
    `DocumentError` (a ValueError) with the engine's text. `native` is the underlying `_ostrel.Engine`, for the
    few uses that want the raw JSON text.
    """

    def __init__(self, document: Document, *, event_capacity: int | None = None) -> None:
        text = _text(document)
        self.native = native_engine(text, event_capacity, document)
        # The engine accepted the document, so its proxies are there; endpoints come back per
        # protocol in document order.
        self._protocols: dict[str, tuple[str, int]] = {}
        counts = {"tcp": 0, "udp": 0}
        for proxy in field(json.loads(text), "proxies", 2):
            protocol = tag(field(proxy, "protocol", 1))
            self._protocols[field(proxy, "name", 0)] = (protocol, counts[protocol])
            counts[protocol] += 1
        # Records read ahead of the caller (by a failure report) and not yet handed out.
        self._ahead: deque[JsonObject] = deque()
        self.recent_records: deque[JsonObject] = deque(maxlen=RECENT_RECORDS)
        """The last records this engine handed out or a failure report read, oldest first."""

    async def __aenter__(self) -> Engine:
        await self.start()
        return self

    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        if self.native.alive():
            await self.shutdown()

    # Lifecycle.

    def alive(self) -> bool:
        return self.native.alive()

    def endpoints(self) -> JsonObject:
        return _object(self.native.endpoints())

    def proxies(self) -> dict[str, str]:
        """The document's proxies and their protocols ("tcp" or "udp"), in document order."""
        return {name: protocol for name, (protocol, _) in self._protocols.items()}

    def address(self, proxy: str) -> tuple[str, int]:
        """Where proxy `proxy` listens, as `(host, port)` for `socket.create_connection`:
        the port the system chose for port 0, and an IPv6 host without brackets. KeyError for
        a name the document does not have; the engine's RuntimeError before start and after
        shutdown."""
        protocol, index = self._proxy(proxy)
        return split_address(self.endpoints()[protocol][index])

    def _proxy(self, name: str) -> tuple[str, int]:
        try:
            return self._protocols[name]
        except KeyError:
            known = ", ".join(repr(each) for each in self._protocols)
            raise KeyError(f"no proxy named {name!r}; the document has {known}") from None

    def summary(self) -> JsonObject | None:
        return _optional_object(self.native.summary())

    async def start(self) -> JsonObject:
        """Binds every proxy. A failure on one proxy (a port in use, an upstream that does not
        resolve) keeps the engine's exception and message, with a note naming the proxy and its
        listen address."""
        try:
            return _object(await self.native.start())
        except RuntimeError as error:
            proxy = getattr(error, "proxy", None)
            if proxy is not None:
                error.add_note(f"proxy {proxy!r}, listening on {getattr(error, 'address', None)}")
            raise

    async def shutdown(self) -> JsonObject:
        return _object(await self.native.shutdown())

    async def run(self, *, timeout: float | None = None) -> JsonObject:
        """The timed run; a timeout cancels it, which gives back the faults in force before."""
        return _object(await wait_native(self.native.run(), timeout))

    # Observation.

    async def status(self) -> JsonObject:
        return _object(await self.native.status())

    async def snapshot(self) -> JsonObject:
        return _object(await self.native.snapshot())

    def _seen(self, record: JsonObject) -> JsonObject:
        self.recent_records.append(record)
        return record

    async def next_record(self, *, timeout: float | None = None) -> JsonObject | None:
        """The next transport record; None once the engine has shut down and every record has
        been read. TimeoutError when none came within `timeout` seconds."""
        if self._ahead:
            return self._ahead.popleft()
        record = _optional_object(await wait_native(self.native.next_record(), timeout))
        return None if record is None else self._seen(record)

    async def next_event(
        self, status_interval: float | None = None, *, timeout: float | None = None
    ) -> JsonObject | None:
        if self._ahead:
            return self._ahead.popleft()
        event = _optional_object(
            await wait_native(self.native.next_event(status_interval), timeout)
        )
        if event is not None and event["type"] != "status":
            self._seen(event)
        return event

    async def next_progress(self, *, timeout: float | None = None) -> JsonObject | None:
        return _optional_object(await wait_native(self.native.next_progress(), timeout))

    async def records(self, *, timeout: float | None = None) -> AsyncIterator[JsonObject]:
        """Every transport record, until the engine has shut down and the queue is empty."""
        while (record := await self.next_record(timeout=timeout)) is not None:
            yield record

    async def events(
        self, interval: float | None = None, *, timeout: float | None = None
    ) -> AsyncIterator[JsonObject]:
        """Records, and a status event after every `interval` seconds without one."""
        while (event := await self.next_event(interval, timeout=timeout)) is not None:
            yield event

    async def progress(self, *, timeout: float | None = None) -> AsyncIterator[JsonObject]:
        """One message per phase a timed run starts, until the engine has shut down."""
        while (message := await self.next_progress(timeout=timeout)) is not None:
            yield message

    async def read_ahead(self, wait: float = 0.02) -> list[JsonObject]:
        """The records that are ready now, without taking them from the caller: later calls
        of `next_record`, `next_event` and `records` still return them first. Waits `wait`
        seconds at most for each."""
        read: list[JsonObject] = []
        while True:
            try:
                record = await wait_native(self.native.next_record(), wait)
            except (TimeoutError, RuntimeError):
                break
            if record is None:
                break
            read.append(self._seen(_object(record)))
        self._ahead.extend(read)
        return list(self._ahead)

    # Faults.

    async def set_faults(self, proxy: str, faults: Faults) -> None:
        await self.native.set_faults(proxy, _faults_text(faults))

    async def active_faults(self) -> list[JsonObject]:
        return _list(await self.native.active_faults())

    async def faults_of(self, proxy: str) -> list[JsonObject]:
        """The faults in force for one proxy now; KeyError for a name the document lacks."""
        self._proxy(proxy)
        for entry in await self.active_faults():
            if entry["proxy"] == proxy:
                faults: list[JsonObject] = entry["faults"]
                return faults
        return []

    @contextlib.asynccontextmanager
    async def inject(self, proxy: str, faults: Faults) -> AsyncIterator[Engine]:
        """Replaces one proxy's faults for the block and puts back those it had, also when the
        block raises:

            async with engine.inject("db", ostrel.faults.blackhole()):
                ...
        """
        before = await self.faults_of(proxy)
        await self.set_faults(proxy, faults)
        try:
            yield self
        finally:
            await self.set_faults(proxy, before)

    # The live phase schedule.

    async def begin_schedule(self) -> None:
        await self.native.begin_schedule()

    async def end_schedule(self) -> bool:
        return await self.native.end_schedule()

    def schedule_active(self) -> bool:
        return self.native.schedule_active()

    async def schedule_add_phase(
        self, name: str, duration: str | None, faults: Sequence[Mapping[str, Any]] | str
    ) -> JsonObject:
        return _object(await self.native.schedule_add_phase(name, duration, _text(faults)))

    async def schedule_modify_phase(
        self,
        id: str,
        name: str,
        duration: str | None,
        faults: Sequence[Mapping[str, Any]] | str,
    ) -> JsonObject:
        return _object(await self.native.schedule_modify_phase(id, name, duration, _text(faults)))

    async def schedule_delete_phase(self, id: str) -> JsonObject:
        return _object(await self.native.schedule_delete_phase(id))

    async def schedule_start_phase(self, id: str) -> list[JsonObject]:
        return _list(await self.native.schedule_start_phase(id))

    async def schedule_stop_phase(self, id: str) -> list[JsonObject]:
        return _list(await self.native.schedule_stop_phase(id))

    async def schedule_move_phase(self, id: str, position: int) -> JsonObject:
        return _object(await self.native.schedule_move_phase(id, position))

    async def schedule_next_transition(
        self, *, timeout: float | None = None
    ) -> JsonObject | None:
        return _optional_object(
            await wait_native(self.native.schedule_next_transition(), timeout)
        )

    async def transitions(self, *, timeout: float | None = None) -> AsyncIterator[JsonObject]:
        """Every transition of the live schedule, until it has ended."""
        while (transition := await self.schedule_next_transition(timeout=timeout)) is not None:
            yield transition


class EngineFactory(Protocol):
    """The `ostrel_async_engine` fixture: `await ostrel_async_engine(document)` gives a started
    `Engine`, shut down when the test ends."""

    def __call__(
        self, document: Document, *, event_capacity: int | None = None
    ) -> Awaitable[Engine]: ...
