"""The pytest plugin, loaded by pytest wherever ostrel is installed.

Fixtures:

- `ostrel_engine`: a factory; `engine = ostrel_engine(document)` returns a started
  `ostrel.SyncEngine`.
- `ostrel_async_engine`: the same for async tests; `engine = await ostrel_async_engine(document)`
  returns a started `ostrel.Engine`. It needs no async fixture support of its own, so it works
  with pytest-asyncio in any mode, or with any other runner of coroutine tests.

Every engine a test made is shut down at teardown and its records read, also when the test
never started traffic or shut it down itself. When a test fails, its report gains a section
"ostrel" per engine: the faults in force per proxy, the status counters and the last records.
With `--ostrel-report-dir DIR`, each such engine also writes its HTML run report into DIR
(which needs the extra ostrel[report]), and the section names the file.
"""

from __future__ import annotations

import contextlib
import re
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest

from . import _display, report
from ._format import fault_text
from ._engine import Document, Engine, EngineFactory, JsonObject
from ._sync import SyncEngine, SyncEngineFactory, run_blocking

# How many of the last records a failure report shows per engine.
REPORT_RECORDS = 10

_engines_key = pytest.StashKey[list[Engine]]()


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("ostrel")
    group.addoption(
        "--ostrel-report-dir",
        metavar="DIR",
        default=None,
        help="write an HTML run report per engine of each failing test into DIR"
        " (needs ostrel[report])",
    )


def _made_by(item: pytest.Item) -> list[Engine]:
    return item.stash.setdefault(_engines_key, [])


def _finish(engine: Engine) -> None:
    """Shuts the engine down and reads every record it still holds."""

    async def finish() -> None:
        if engine.alive():
            await engine.shutdown()
        # After shutdown the queue only empties; it never waits.
        while await engine.next_record() is not None:
            pass

    run_blocking(finish())


@pytest.fixture
def ostrel_engine(request: pytest.FixtureRequest) -> Iterator[SyncEngineFactory]:
    """A factory of started `ostrel.SyncEngine`s, shut down at teardown."""
    made: list[SyncEngine] = []

    def make(document: Document, *, event_capacity: int | None = None) -> SyncEngine:
        engine = SyncEngine(document, event_capacity=event_capacity)
        made.append(engine)
        _made_by(request.node).append(engine.engine)
        engine.start()
        return engine

    yield make
    _finish_all([engine.engine for engine in made])


@pytest.fixture
def ostrel_async_engine(
    request: pytest.FixtureRequest,
) -> Iterator[EngineFactory]:
    """A factory of started `ostrel.Engine`s for async tests, shut down at teardown."""
    made: list[Engine] = []

    async def make(document: Document, *, event_capacity: int | None = None) -> Engine:
        engine = Engine(document, event_capacity=event_capacity)
        made.append(engine)
        _made_by(request.node).append(engine)
        await engine.start()
        return engine

    yield make
    # The test's loop may have closed by now: the engine's own futures complete on whichever
    # loop awaits them, so the private loop of the synchronous engines shuts it down.
    _finish_all(made)


def _finish_all(engines: list[Engine]) -> None:
    errors = []
    for engine in engines:
        try:
            _finish(engine)
        except Exception as exc:  # noqa: BLE001 - every engine is finished; the first error is raised
            errors.append(exc)
    if errors:
        raise errors[0]


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item: pytest.Item, call: pytest.CallInfo[None]) -> Iterator[None]:
    outcome: Any = yield
    report: pytest.TestReport = outcome.get_result()
    if report.failed and report.when in ("setup", "call"):
        engines = item.stash.get(_engines_key, [])
        folder = item.config.getoption("ostrel_report_dir", None)
        for index, engine in enumerate(engines, 1):
            title = "ostrel" if len(engines) == 1 else f"ostrel (engine {index} of {len(engines)})"
            lines = _describe(engine)
            if folder is not None:
                lines.append(_write_report(engine, Path(folder), item.nodeid, index, len(engines)))
            report.sections.append((title, "\n".join(lines)))


def _write_report(engine: Engine, folder: Path, nodeid: str, index: int, count: int) -> str:
    name = re.sub(r"[^A-Za-z0-9_.-]+", "_", nodeid).strip("_")[:150]
    if count > 1:
        name += f"-engine-{index}"
    path = folder / f"{name}.html"
    try:
        folder.mkdir(parents=True, exist_ok=True)
        run_blocking(engine.report(path))
    except report.PlotlyMissing as exc:
        return f"no report: {exc}"
    except Exception as exc:  # noqa: BLE001 - a report must never hide the test's own failure
        return f"the report could not be written: {type(exc).__name__}: {exc}"
    return f"report: {path}"


def _describe(engine: Engine) -> list[str]:
    """What the network did: faults in force, counters and the last records."""
    try:
        return run_blocking(_describe_async(engine))
    except Exception as exc:  # noqa: BLE001 - a report must never hide the test's own failure
        return [f"the engine could not be described: {type(exc).__name__}: {exc}"]


async def _describe_async(engine: Engine) -> list[str]:
    lines = []
    status: JsonObject | None = None
    still_open: list[JsonObject] = []
    if engine.alive():
        faults = {entry["proxy"]: entry["faults"] for entry in await engine.active_faults()}
        lines.append("faults in force at the end:")
        for name, protocol in engine.proxies().items():
            host, port = engine.address(name)
            shown = "; ".join(fault_text(f) for f in faults.get(name, [])) or "none"
            lines.append(f"  {name} ({protocol} {host}:{port}): {shown}")
        snapshot = await engine.snapshot()
        status = snapshot["status"]
        still_open = [{"type": "tcp-stream", "stream": s} for s in snapshot["tcp_streams"]]
        still_open += [{"type": "udp-exchange", "exchange": e} for e in snapshot["udp_exchanges"]]
    else:
        summary = engine.summary()
        if summary is None:
            lines.append("the engine is not running: it never started")
        else:
            lines.append("the engine was shut down before the test ended")
        status = None if summary is None else summary["status"]
    if status is not None:
        lines.append("status:")
        drops = None
        with contextlib.suppress(OSError, RuntimeError, ValueError):
            drops = engine.kernel_drops()
        lines += [f"  {line}" for line in _display.summary_lines({"status": status}, drops)]
    await engine.read_ahead()
    recent = list(engine.recent_records)[-REPORT_RECORDS:]
    if recent:
        lines.append(f"last records ({len(recent)}, oldest first):")
        lines += [f"  {_display.record_line(record)}" for record in recent]
    else:
        lines.append("no connection or exchange has finished")
    if still_open:
        lines.append(f"open at the end ({len(still_open)}):")
        lines += [f"  {_display.record_line(record)}" for record in still_open[:REPORT_RECORDS]]
        if len(still_open) > REPORT_RECORDS:
            lines.append(f"  ... and {len(still_open) - REPORT_RECORDS} more")
    return lines
