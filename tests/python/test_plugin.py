"""The pytest plugin, run as users run it: test files in a fresh pytest process each."""

import importlib.util

import pytest

pytest_plugins = ["pytester"]

# An upstream for the inner tests (ostrel.testing's echo) and a document with one proxy.
HELPERS = r"""
import socket
from ostrel import faults
from ostrel.testing import EchoServer

# One echo service for the whole inner session, on a thread of its own.
ECHO = EchoServer().__enter__()

def echo_upstream():
    return ECHO.address

def document(*db_faults):
    return faults.document(
        "plugin",
        [faults.tcp_proxy("db", echo_upstream())],
        [faults.phase("only", faults={"db": list(db_faults)})],
    )

def ping(address):
    with socket.create_connection(address, timeout=10) as client:
        client.sendall(b"ping")
        return client.recv(4)
"""

SYNC_TESTS = r"""
import socket
import pytest
from ostrel import faults
from helpers import document, ping

def test_passes(ostrel_engine):
    engine = ostrel_engine(document())
    assert ping(engine.address("db")) == b"ping"
    ENGINES.append(engine)

def test_fails_and_reports(ostrel_engine):
    engine = ostrel_engine(document(faults.latency(faults.uniform(1, 1), flow="to-client")))
    assert ping(engine.address("db")) == b"ping"
    engine.set_faults("db", faults.blackhole(flow="to-client"))
    assert engine.next_record(timeout=10)["stream"]["outcome"] == "completed"
    ENGINES.append(engine)
    held = socket.create_connection(engine.address("db"), timeout=10)
    held.sendall(b"stuck")
    HELD.append(held)
    assert False, "the client saw something wrong"

def test_never_used(ostrel_engine):
    ENGINES.append(ostrel_engine(document()))

def test_shut_down_by_the_test(ostrel_engine):
    engine = ostrel_engine(document())
    engine.shutdown()
    ENGINES.append(engine)

def test_refused_document(ostrel_engine):
    with pytest.raises(ValueError, match="at least one proxy is required"):
        ostrel_engine({"schema_version": 1, "name": "x", "proxies": [], "phases": []})

ENGINES = []
HELD = []

def test_every_engine_was_shut_down_at_teardown():
    assert len(ENGINES) == 4
    assert [engine.alive() for engine in ENGINES] == [False] * 4
    assert all(engine.summary() is not None for engine in ENGINES)
"""

ASYNC_TESTS = r"""
import asyncio
import pytest
from ostrel import faults
from helpers import document, ping

ENGINES = []

{marker}
async def test_async_engine(ostrel_async_engine):
    engine = await ostrel_async_engine(document())
    assert await asyncio.to_thread(ping, engine.address("db")) == b"ping"
    record = await engine.next_record(timeout=10)
    assert record["stream"]["outcome"] == "completed"
    ENGINES.append(engine)

{marker}
async def test_async_engine_fails(ostrel_async_engine):
    engine = await ostrel_async_engine(document(faults.connection_reset(1.0)))
    ENGINES.append(engine)
    assert False

def test_both_were_shut_down():
    assert [engine.alive() for engine in ENGINES] == [False, False]
"""


@pytest.fixture
def project(pytester):
    pytester.makepyfile(helpers=HELPERS)
    return pytester


def test_sync_fixture_shuts_every_engine_down_and_reports_a_failure(project):
    project.makepyfile(test_sync_inner=SYNC_TESTS)
    result = project.runpytest_subprocess("-p", "no:cacheprovider")
    result.assert_outcomes(passed=5, failed=1)
    out = result.stdout.str()
    # The failing test's report shows what the network did, and only its report does.
    assert out.count("- ostrel -") == 1
    result.stdout.fnmatch_lines(
        [
            "*- ostrel -*",
            "faults in force at the end:",
            "  db (tcp 127.0.0.1:*): blackhole to-client",
            "status:",
            "  tcp: 2 connections, 1 finished, 0 failed, * touched by faults*",
            "last records (1, oldest first):",
            "  tcp db 127.0.0.1:* -> 127.0.0.1:*: completed, 4 B up, 4 B down, latency *ms",
            "open at the end (1):",
            "  tcp db 127.0.0.1:* -> 127.0.0.1:*: active, * B up, 0 B down*",
        ]
    )


UDP_TESTS = r"""
import socket
import time
from ostrel import faults

def test_udp_fails(ostrel_engine):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as silent:
        silent.bind(("127.0.0.1", 0))
        upstream = "127.0.0.1:%d" % silent.getsockname()[1]
        engine = ostrel_engine(faults.document(
            "plugin", [faults.udp_proxy("dns", upstream)], [faults.phase("only")]))
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
            client.sendto(b"query", engine.address("dns"))
        deadline = time.monotonic() + 10
        while engine.status()["udp"]["started"] == 0 and time.monotonic() < deadline:
            time.sleep(0.01)
        assert False, "the resolver never answered"
"""


def test_the_failure_section_shows_the_kernel_drops_of_udp_proxies(project):
    project.makepyfile(test_udp_inner=UDP_TESTS)
    result = project.runpytest_subprocess("-p", "no:cacheprovider")
    result.assert_outcomes(failed=1)
    result.stdout.fnmatch_lines(
        [
            "*- ostrel -*",
            "status:",
            "  udp: 1 exchanges, 0 finished, 0 failed, *",
            "  udp datagrams the kernel dropped at the listening socket: dns 0",
        ]
    )


@pytest.mark.parametrize("mode", ["strict", "auto"])
def test_async_fixture_works_in_both_modes_of_pytest_asyncio(project, mode):
    marker = "@pytest.mark.asyncio" if mode == "strict" else ""
    project.makepyfile(test_async_inner=ASYNC_TESTS.replace("{marker}", marker))
    result = project.runpytest_subprocess("-p", "no:cacheprovider", "-o", f"asyncio_mode={mode}")
    result.assert_outcomes(passed=2, failed=1)
    result.stdout.fnmatch_lines(
        ["*- ostrel -*", "  db (tcp 127.0.0.1:*): connection-reset both probability=1.0"]
    )


def test_loads_without_pytest_asyncio(project):
    project.makepyfile(
        test_plain=r"""
        from helpers import document, ping

        def test_sync(ostrel_engine):
            assert ping(ostrel_engine(document()).address("db")) == b"ping"

        def test_async_factory_is_offered(ostrel_async_engine):
            assert callable(ostrel_async_engine)
        """
    )
    result = project.runpytest_subprocess("-p", "no:asyncio", "-p", "no:cacheprovider")
    result.assert_outcomes(passed=2)


@pytest.mark.skipif(importlib.util.find_spec("xdist") is None, reason="pytest-xdist not installed")
def test_runs_under_xdist(project):
    project.makepyfile(test_sync_inner=SYNC_TESTS.replace(
        "def test_every_engine_was_shut_down_at_teardown", "def _not_across_workers"))
    result = project.runpytest_subprocess("-n", "2", "-p", "no:cacheprovider")
    result.assert_outcomes(passed=4, failed=1)
    result.stdout.fnmatch_lines(["*- ostrel -*", "  db (tcp 127.0.0.1:*): blackhole to-client"])
