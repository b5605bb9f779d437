"""Network fault injection for tests, synchronous or asyncio.

`ostrel.SyncEngine` for plain synchronous code, `ostrel.Engine` for asyncio; both take a run
document as a dict (see `ostrel.faults` for typed builders) or as JSON text and return decoded
JSON. Errors: `DocumentError` (a ValueError) for a refused document, ValueError for bad
arguments, `PhaseStateError` (a RuntimeError) for phases in the wrong state, RuntimeError for
everything else; KeyError for an unknown proxy name, TimeoutError when a wait given a timeout
runs out. `ostrel.check(document)` makes every check the engine makes before it touches the
network.

    with ostrel.SyncEngine(document) as engine:
        host, port = engine.address("db")
        with engine.inject("db", ostrel.faults.blackhole()):
            ...
        status = engine.status()

    async with ostrel.Engine(document) as engine:
        ...
        status = await engine.status()
"""

from __future__ import annotations

from _ostrel import PhaseStateError

from . import faults
from ._engine import Document, Engine, EngineFactory, Faults, JsonObject, check
from ._errors import DocumentError
from ._sync import SyncEngine, SyncEngineFactory

__all__ = [
    "Document",
    "DocumentError",
    "Engine",
    "EngineFactory",
    "Faults",
    "JsonObject",
    "PhaseStateError",
    "SyncEngine",
    "SyncEngineFactory",
    "check",
    "faults",
]
