"""`SyncEngine`: the engine for synchronous code, each method a blocking call.

Every `SyncEngine` of the process runs its operations on one private event-loop thread,
started with the first engine and ended at interpreter exit, after the engines still running
have been shut down.
"""

from __future__ import annotations

import asyncio
import atexit
import contextlib
import os
import threading
import weakref
from collections.abc import Coroutine, Iterator, Mapping, Sequence
from types import TracebackType
from typing import Any, Protocol, TypeVar

from ._engine import Document, Engine, Faults, JsonObject

_T = TypeVar("_T")

# How long interpreter exit waits for each engine still running to shut down.
_EXIT_SHUTDOWN_LIMIT = 10.0


class _LoopThread:
    """The private event loop, run forever by a daemon thread of its own."""

    def __init__(self) -> None:
        self.loop = asyncio.new_event_loop()
        self.engines: weakref.WeakSet[SyncEngine] = weakref.WeakSet()
        self.thread = threading.Thread(target=self._serve, name="ostrel-loop", daemon=True)
        self.thread.start()

    def _serve(self) -> None:
        asyncio.set_event_loop(self.loop)
        self.loop.run_forever()

    def call(self, coroutine: Coroutine[Any, Any, _T]) -> _T:
        if threading.current_thread() is self.thread:
            coroutine.close()
            raise RuntimeError("a SyncEngine cannot be called from its own loop thread")
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result()

    def close(self) -> None:
        # Engines left running are shut down first: their readers then end, and nothing is
        # left waiting on a loop that is about to close.
        for engine in list(self.engines):
            with contextlib.suppress(Exception):
                if engine.alive():
                    self.call(asyncio.wait_for(engine.engine.shutdown(), _EXIT_SHUTDOWN_LIMIT))
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join()
        self.loop.close()


_lock = threading.Lock()
_shared: _LoopThread | None = None


def _loop_thread() -> _LoopThread:
    global _shared
    with _lock:
        if _shared is None:
            _shared = _LoopThread()
            atexit.register(_close_loop_thread)
        return _shared


def _close_loop_thread() -> None:
    global _shared
    with _lock:
        shared, _shared = _shared, None
    if shared is not None:
        shared.close()


def run_blocking(coroutine: Coroutine[Any, Any, _T]) -> _T:
    """Runs a coroutine of `Engine` on the private loop and waits for its result. Native
    futures complete on the loop that made them, so an `Engine` made for asyncio code can be
    driven from here too."""
    return _loop_thread().call(coroutine)


class SyncEngine:
    """An engine built from a run document, for synchronous code and any thread; `with`
    starts it and shuts it down, also when the block raises.

    Every method of `ostrel.Engine` is here as a blocking call with the same arguments and
    results. The waits for something to happen (records, events, progress, transitions and
    the timed run) take `timeout` in seconds: TimeoutError then, and the engine stays usable.
    `engine` is the `ostrel.Engine` underneath, and `native` the `_ostrel.Engine`.
    """

    def __init__(self, document: Document, *, event_capacity: int | None = None) -> None:
        self.engine = Engine(document, event_capacity=event_capacity)
        self.native = self.engine.native
        self._thread = _loop_thread()
        self._thread.engines.add(self)

    def __enter__(self) -> SyncEngine:
        self.start()
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        if self.alive():
            self.shutdown()

    def _call(self, coroutine: Coroutine[Any, Any, _T]) -> _T:
        return self._thread.call(coroutine)

    # Lifecycle.

    def alive(self) -> bool:
        return self.engine.alive()

    def endpoints(self) -> JsonObject:
        return self.engine.endpoints()

    def proxies(self) -> dict[str, str]:
        return self.engine.proxies()

    def address(self, proxy: str) -> tuple[str, int]:
        return self.engine.address(proxy)

    def summary(self) -> JsonObject | None:
        return self.engine.summary()

    def start(self) -> JsonObject:
        return self._call(self.engine.start())

    def shutdown(self) -> JsonObject:
        return self._call(self.engine.shutdown())

    def run(self, *, timeout: float | None = None) -> JsonObject:
        return self._call(self.engine.run(timeout=timeout))

    # Observation.

    @property
    def recent_records(self) -> Sequence[JsonObject]:
        return self.engine.recent_records

    def status(self) -> JsonObject:
        return self._call(self.engine.status())

    def snapshot(self) -> JsonObject:
        return self._call(self.engine.snapshot())

    def kernel_drops(self) -> dict[str, int] | None:
        return self.engine.kernel_drops()

    def next_record(self, *, timeout: float | None = None) -> JsonObject | None:
        return self._call(self.engine.next_record(timeout=timeout))

    def next_event(
        self, status_interval: float | None = None, *, timeout: float | None = None
    ) -> JsonObject | None:
        return self._call(self.engine.next_event(status_interval, timeout=timeout))

    def next_progress(self, *, timeout: float | None = None) -> JsonObject | None:
        return self._call(self.engine.next_progress(timeout=timeout))

    def records(self, *, timeout: float | None = None) -> Iterator[JsonObject]:
        """Every transport record, until the engine has shut down and the queue is empty."""
        while (record := self.next_record(timeout=timeout)) is not None:
            yield record

    def events(
        self, interval: float | None = None, *, timeout: float | None = None
    ) -> Iterator[JsonObject]:
        """Records, and a status event after every `interval` seconds without one."""
        while (event := self.next_event(interval, timeout=timeout)) is not None:
            yield event

    def progress(self, *, timeout: float | None = None) -> Iterator[JsonObject]:
        """One message per phase a timed run starts, until the engine has shut down."""
        while (message := self.next_progress(timeout=timeout)) is not None:
            yield message

    def read_ahead(self, wait: float = 0.02) -> list[JsonObject]:
        return self._call(self.engine.read_ahead(wait))

    def report(self, path: str | os.PathLike[str]) -> None:
        """Writes the HTML run report of what this engine has recorded so far; see
        `ostrel.Engine.report`."""
        self._call(self.engine.report(path))

    # Faults.

    def set_faults(self, proxy: str, faults: Faults) -> None:
        self._call(self.engine.set_faults(proxy, faults))

    def active_faults(self) -> list[JsonObject]:
        return self._call(self.engine.active_faults())

    def faults_of(self, proxy: str) -> list[JsonObject]:
        return self._call(self.engine.faults_of(proxy))

    @contextlib.contextmanager
    def inject(self, proxy: str, faults: Faults) -> Iterator[SyncEngine]:
        """Replaces one proxy's faults for the block and puts back those it had, also when the
        block raises:

            with engine.inject("db", ostrel.faults.blackhole()):
                ...
        """
        before = self.faults_of(proxy)
        self.set_faults(proxy, faults)
        try:
            yield self
        finally:
            self.set_faults(proxy, before)

    # The live phase schedule.

    def begin_schedule(self) -> None:
        self._call(self.engine.begin_schedule())

    def end_schedule(self) -> bool:
        return self._call(self.engine.end_schedule())

    def schedule_active(self) -> bool:
        return self.engine.schedule_active()

    def schedule_add_phase(
        self, name: str, duration: str | None, faults: Sequence[Mapping[str, Any]] | str
    ) -> JsonObject:
        return self._call(self.engine.schedule_add_phase(name, duration, faults))

    def schedule_modify_phase(
        self,
        id: str,
        name: str,
        duration: str | None,
        faults: Sequence[Mapping[str, Any]] | str,
    ) -> JsonObject:
        return self._call(self.engine.schedule_modify_phase(id, name, duration, faults))

    def schedule_delete_phase(self, id: str) -> JsonObject:
        return self._call(self.engine.schedule_delete_phase(id))

    def schedule_start_phase(self, id: str) -> list[JsonObject]:
        return self._call(self.engine.schedule_start_phase(id))

    def schedule_stop_phase(self, id: str) -> list[JsonObject]:
        return self._call(self.engine.schedule_stop_phase(id))

    def schedule_move_phase(self, id: str, position: int) -> JsonObject:
        return self._call(self.engine.schedule_move_phase(id, position))

    def schedule_next_transition(self, *, timeout: float | None = None) -> JsonObject | None:
        return self._call(self.engine.schedule_next_transition(timeout=timeout))

    def transitions(self, *, timeout: float | None = None) -> Iterator[JsonObject]:
        """Every transition of the live schedule, until it has ended."""
        while (transition := self.schedule_next_transition(timeout=timeout)) is not None:
            yield transition


class SyncEngineFactory(Protocol):
    """The `ostrel_engine` fixture: `ostrel_engine(document)` gives a started `SyncEngine`, shut
    down when the test ends."""

    def __call__(self, document: Document, *, event_capacity: int | None = None) -> SyncEngine: ...
