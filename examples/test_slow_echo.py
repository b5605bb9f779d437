"""An asyncio pytest test that puts ostrel between a client and the service it talks to.

    pytest examples/test_slow_echo.py

The service here is the echo server of `ostrel.testing`, started by the test itself; in a real
suite it is the database, cache or API that the system under test uses, and the client is that
system.
"""

import asyncio

import pytest

import ostrel
from ostrel import faults
from ostrel.testing import EchoServer

WAIT = 10.0  # seconds any single step may take


def slow_document(upstream: str) -> faults.RunDocument:
    return faults.document(
        "slow-echo",
        [faults.tcp_proxy("echo", upstream)],
        [faults.phase("slow", faults={"echo": [
            faults.latency(faults.uniform(150, 150), flow="to-client"),
        ]})],
    )


@pytest.mark.asyncio
async def test_every_answer_is_late_and_the_engine_says_why() -> None:
    async with EchoServer() as echo:
        async with ostrel.Engine(slow_document(echo.address)) as engine:
            host, port = engine.address("echo")  # port 0 picked a free one
            reader, writer = await asyncio.wait_for(asyncio.open_connection(host, port), WAIT)
            loop = asyncio.get_running_loop()
            began = loop.time()
            writer.write(b"ping")
            assert await asyncio.wait_for(reader.readexactly(4), WAIT) == b"ping"
            assert loop.time() - began >= 0.14
            writer.close()

            status = await engine.status()
            assert status["effects"]["latency_applications"] >= 1
        # After the block the engine is shut down; its records can still be read.
        records = [record async for record in engine.records()]
        assert records[0]["stream"]["faults"]["latency"]["applications"] >= 1
