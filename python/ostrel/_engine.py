"""`Engine`: the native engine for asyncio code, with dicts in and decoded JSON out."""

from __future__ import annotations

import asyncio
import contextlib
import json
import os
from collections import deque
from collections.abc import AsyncIterator, Awaitable, Mapping, Sequence
from types import TracebackType
from typing import Any, Protocol, TypeVar

import _ostrel

from . import _kernel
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

# Every record the engine handed out or read ahead is kept for `report`, as its JSON text (a
# third of the decoded size), the newest this many: about 70 MB at most.
REPORT_RECORDS = 100_000
# Progress messages of timed runs kept for `report`, the newest this many.
REPORT_PHASES = 10_000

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
        parsed = json.loads(text)
        for proxy in field(parsed, "proxies", 2):
            protocol = tag(field(proxy, "protocol", 1))
            self._protocols[field(proxy, "name", 0)] = (protocol, counts[protocol])
            counts[protocol] += 1
        # Records read ahead of the caller (by a failure report) and not yet handed out.
        self._ahead: deque[JsonObject] = deque()
        self.recent_records: deque[JsonObject] = deque(maxlen=RECENT_RECORDS)
        """The last records this engine handed out or a failure report read, oldest first."""
        # What `report` draws: records and phases as they were seen, and the run's bounds.
        self._history: deque[str] = deque(maxlen=REPORT_RECORDS)
        self._history_count = 0
        self._phases: deque[JsonObject] = deque(maxlen=REPORT_PHASES)
        self._progress_ahead: deque[JsonObject] = deque()
        self._progress_readers = 0
        # Phases set by hand or through the live schedule, numbered as they start.
        self._phase_number = 0
        self._manual_faults: dict[str, list[JsonObject]] = {}
        self._manual_phase: JsonObject | None = None
        self._live_phases: dict[str, JsonObject] = {}
        self._run_name: str = field(parsed, "name", 1)
        self._started_at: str | None = None
        self._ended_at: str | None = None
        # The kernel's drop counts read just before shutdown closed the listening sockets.
        self._last_drops: dict[str, int] | None = None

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
        from .report import utc_now

        try:
            endpoints = _object(await self.native.start())
            self._started_at = utc_now()
            return endpoints
        except RuntimeError as error:
            proxy = getattr(error, "proxy", None)
            if proxy is not None:
                error.add_note(f"proxy {proxy!r}, listening on {getattr(error, 'address', None)}")
            raise

    async def shutdown(self) -> JsonObject:
        from .report import utc_now

        drops = self._drops_before_shutdown()
        summary = _object(await self.native.shutdown())
        self._ended_at = utc_now()
        self._last_drops = drops
        return summary

    async def run(self, *, timeout: float | None = None) -> JsonObject:
        """The timed run; a timeout cancels it, which gives back the faults in force before."""
        report = _object(await wait_native(self.native.run(), timeout))
        # The phases the caller did not read are still queued: keep them for `report` before
        # a later run's could push them out.
        await self._read_progress_ahead()
        return report

    # Observation.

    async def status(self) -> JsonObject:
        return _object(await self.native.status())

    async def snapshot(self) -> JsonObject:
        return _object(await self.native.snapshot())

    def kernel_drops(self) -> dict[str, int] | None:
        """Datagrams the kernel dropped at each UDP proxy's listening socket, by proxy name:
        datagrams clients sent that never reached the engine, mostly because they came while
        the socket's receive buffer was full. Linux keeps this count per socket; None on
        systems that do not. After shutdown, the counts as they were just before the sockets
        closed; the engine's RuntimeError before start."""
        if self._ended_at is not None and not self.native.alive():
            return self._last_drops
        return self._read_kernel_drops()

    def _read_kernel_drops(self) -> dict[str, int] | None:
        udp = {name: self.address(name) for name, (protocol, _) in self._protocols.items()
               if protocol == "udp"}
        return _kernel.drops_at(udp)

    def _drops_before_shutdown(self) -> dict[str, int] | None:
        # A count that cannot be read must not stop the shutdown.
        if not self.native.alive():
            return None
        try:
            return self._read_kernel_drops()
        except (OSError, RuntimeError, ValueError):
            return None

    def _seen(self, text: str, record: JsonObject | None = None) -> JsonObject:
        if record is None:
            record = _object(text)
        self.recent_records.append(record)
        self._history.append(text)
        self._history_count += 1
        return record

    async def next_record(self, *, timeout: float | None = None) -> JsonObject | None:
        """The next transport record; None once the engine has shut down and every record has
        been read. TimeoutError when none came within `timeout` seconds."""
        if self._ahead:
            return self._ahead.popleft()
        text = await wait_native(self.native.next_record(), timeout)
        return None if text is None else self._seen(text)

    async def next_event(
        self, status_interval: float | None = None, *, timeout: float | None = None
    ) -> JsonObject | None:
        if self._ahead:
            return self._ahead.popleft()
        text = await wait_native(self.native.next_event(status_interval), timeout)
        if text is None:
            return None
        event = _object(text)
        return event if event["type"] == "status" else self._seen(text, event)

    async def next_progress(self, *, timeout: float | None = None) -> JsonObject | None:
        if self._progress_ahead:
            return self._progress_ahead.popleft()
        self._progress_readers += 1
        try:
            message = _optional_object(await wait_native(self.native.next_progress(), timeout))
        finally:
            self._progress_readers -= 1
        if message is not None:
            self._phases.append(message)
        return message

    async def _read_progress_ahead(self, wait: float = 0.02) -> None:
        # A caller waiting on `next_progress` gets every message itself, and must not lose one
        # to this read.
        while not self._progress_readers:
            try:
                text = await wait_native(self.native.next_progress(), wait)
            except (TimeoutError, RuntimeError):
                return
            if text is None:
                return
            message = _object(text)
            self._phases.append(message)
            self._progress_ahead.append(message)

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
            read.append(self._seen(record))
        self._ahead.extend(read)
        return list(self._ahead)

    async def report(self, path: str | os.PathLike[str]) -> None:
        """Writes the HTML run report of what this engine has recorded so far to `path`: every
        record handed out or read ahead (the newest `REPORT_RECORDS`), the connections and
        exchanges still open, and as phases: those of its timed runs, those of the live
        schedule the caller started, stopped or read transitions of, and each stretch of
        faults set by hand (`set_faults`, `inject`). Reads ahead what is ready
        without taking it from the caller: `next_record`, `next_event`, `records` and
        `progress` still return it. Needs Plotly (`pip install 'ostrel[report]'`):
        `ostrel.report.PlotlyMissing` without it."""
        from . import report

        if not report.available():
            raise report.PlotlyMissing(f"writing a report needs Plotly: {report.INSTALL_HINT}")
        await self.read_ahead()
        await self._read_progress_ahead()
        log = report.RunLog(
            records=[json.loads(text) for text in self._history],
            phases=list(self._phases),
            run_name=self._run_name,
            started_at=self._started_at,
            ended_at=self._ended_at,
            proxies=list(self._protocols),
        )
        status: JsonObject | None = None
        if self.native.alive():
            with contextlib.suppress(RuntimeError):  # it shut down meanwhile
                snapshot = await self.snapshot()
                status = snapshot["status"]
                log.records += [{"type": "tcp-stream", "stream": s}
                                for s in snapshot["tcp_streams"]]
                log.records += [{"type": "udp-exchange", "exchange": e}
                                for e in snapshot["udp_exchanges"]]
            log.ended_at = report.utc_now()
        elif (summary := self.summary()) is not None:
            status = summary["status"]
        if self._history_count > len(self._history):
            log.notes.append(
                f"This engine saw {self._history_count:,} records and keeps the newest"
                f" {len(self._history):,} for its report; the older ones are not shown."
            )
        if status is not None and status["dropped_records"]:
            log.notes.append(
                f"The engine's record queue overflowed: {status['dropped_records']:,} records"
                " were lost before anyone read them (read records sooner, or give the engine"
                " a larger event_capacity)."
            )
        await asyncio.to_thread(report.write, path, log)

    # Faults.

    async def set_faults(self, proxy: str, faults: Faults) -> None:
        text = _faults_text(faults)
        await self.native.set_faults(proxy, text)
        self._faults_changed(proxy, _list(text))

    def _faults_changed(self, proxy: str, faults: list[JsonObject]) -> None:
        """For the report, faults set by hand are phases too: one lasts while the faults of
        every proxy stay as they are; none while no proxy has any."""
        from .report import utc_now

        now = utc_now()
        if self._manual_phase is not None:
            self._manual_phase["phase_stopped_at"] = now
            self._manual_phase = None
        self._manual_faults[proxy] = faults
        current = {name: each for name, each in self._manual_faults.items() if each}
        if current:
            self._phase_number += 1
            entries = [{"proxy": name, "faults": each} for name, each in current.items()]
            kinds = "; ".join(
                f"{name}: " + ", ".join(str(f.get("type")) for f in each)
                for name, each in current.items()
            )
            self._manual_phase = {
                "run_name": self._run_name, "phase_name": kinds,
                "phase_index": self._phase_number, "phase_count": None,
                "phase_duration_ms": None, "phase_started_at": now, "proxies": entries,
            }
            self._phases.append(self._manual_phase)

    def _schedule_changed(self, phases: Sequence[JsonObject]) -> None:
        """Phases of the live schedule that the caller saw start or stop, for the report."""
        from .report import utc_now

        for phase in phases:
            known = self._live_phases.get(phase["id"])
            if phase["state"] == "running" and known is None and phase["started_at"]:
                self._phase_number += 1
                known = {
                    "run_name": self._run_name, "phase_name": phase["name"],
                    "phase_index": self._phase_number, "phase_count": None,
                    "phase_duration_ms": None, "phase_started_at": phase["started_at"],
                    "proxies": phase["faults"],
                }
                self._live_phases[phase["id"]] = known
                self._phases.append(known)
            elif phase["state"] == "stopped" and known is not None:
                known.setdefault("phase_stopped_at", utc_now())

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
        changed = _list(await self.native.schedule_start_phase(id))
        self._schedule_changed(changed)
        return changed

    async def schedule_stop_phase(self, id: str) -> list[JsonObject]:
        changed = _list(await self.native.schedule_stop_phase(id))
        self._schedule_changed(changed)
        return changed

    async def schedule_move_phase(self, id: str, position: int) -> JsonObject:
        return _object(await self.native.schedule_move_phase(id, position))

    async def schedule_next_transition(
        self, *, timeout: float | None = None
    ) -> JsonObject | None:
        transition = _optional_object(
            await wait_native(self.native.schedule_next_transition(), timeout)
        )
        if transition is not None:
            self._schedule_changed([transition["phase"]])
        return transition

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
