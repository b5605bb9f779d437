"""`ostrel.SyncEngine` from plain synchronous code and threads; addresses by proxy name and
faults for a block, on both engines."""

import asyncio
import contextlib
import socket
import subprocess
import sys
import threading
import time

import pytest

import ostrel
from ostrel import faults
from netutil import WAIT


class ThreadedEcho:
    """A blocking TCP echo upstream on its own thread, as a synchronous suite would start it."""

    def __init__(self, host="127.0.0.1"):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.listener = socket.create_server((host, 0), family=family)
        self.address = f"[{host}]:{self.port}" if ":" in host else f"{host}:{self.port}"
        threading.Thread(target=self._accept, daemon=True).start()

    @property
    def port(self):
        return self.listener.getsockname()[1]

    def _accept(self):
        with contextlib.suppress(OSError):
            while True:
                conn, _ = self.listener.accept()
                threading.Thread(target=self._echo, args=(conn,), daemon=True).start()

    @staticmethod
    def _echo(conn):
        with conn, contextlib.suppress(OSError):
            while data := conn.recv(65536):
                conn.sendall(data)

    def close(self):
        self.listener.close()


@pytest.fixture
def echo():
    server = ThreadedEcho()
    yield server
    server.close()


def ping(address, payload=b"ping"):
    with socket.create_connection(address, timeout=WAIT) as client:
        client.sendall(payload)
        return client.recv(len(payload))


def doc(upstream, *proxy_faults, listen="127.0.0.1:0"):
    phase = faults.phase("only", faults={"db": list(proxy_faults)} if proxy_faults else None)
    return faults.document("sync", [faults.tcp_proxy("db", upstream, listen=listen)], [phase])


def test_with_block_relays_records_and_shuts_down(echo):
    with ostrel.SyncEngine(doc(echo.address)) as engine:
        assert engine.alive()
        assert ping(engine.address("db")) == b"ping"
        record = engine.next_record(timeout=WAIT)
        assert record is not None and record["stream"]["outcome"] == "completed"
        assert engine.status()["tcp"]["completed"] == 1
    assert not engine.alive()
    assert engine.summary()["status"]["tcp"]["opened"] == 1
    assert list(engine.records()) == []
    with pytest.raises(RuntimeError, match="^the engine has been stopped$"):
        engine.status()


def test_a_raising_block_still_shuts_the_engine_down(echo):
    engine = ostrel.SyncEngine(doc(echo.address))
    with pytest.raises(ZeroDivisionError), engine:
        assert engine.alive()
        1 / 0
    assert not engine.alive() and engine.summary() is not None


def test_refused_document_raises_the_engines_value_error():
    bad = {"schema_version": 1, "name": "x", "proxies": [], "phases": []}
    with pytest.raises(ValueError, match="^proxies: at least one proxy is required. "):
        ostrel.SyncEngine(bad)


def test_a_timed_out_wait_loses_nothing_and_leaves_the_engine_usable(echo):
    with ostrel.SyncEngine(doc(echo.address)) as engine:
        began = time.monotonic()
        with pytest.raises(TimeoutError):
            engine.next_record(timeout=0.2)
        assert 0.15 < time.monotonic() - began < WAIT
        with pytest.raises(TimeoutError):
            engine.next_event(5.0, timeout=0.1)
        assert ping(engine.address("db")) == b"ping"
        assert engine.next_record(timeout=WAIT)["stream"]["bytes_to_client"] == 4
        # Many short waits racing records as they finish: every record still arrives once.
        for _ in range(20):
            ping(engine.address("db"))
        seen = 0
        while seen < 20:
            with contextlib.suppress(TimeoutError):
                if engine.next_record(timeout=0.001) is not None:
                    seen += 1
        with pytest.raises(TimeoutError):
            engine.next_record(timeout=0.05)


def test_engines_serve_calls_from_many_threads_at_once(echo):
    errors = []

    def use(engine):
        try:
            for _ in range(5):
                assert ping(engine.address("db")) == b"ping"
                engine.status()
        except Exception as exc:  # noqa: BLE001
            errors.append(exc)

    with ostrel.SyncEngine(doc(echo.address)) as one, ostrel.SyncEngine(doc(echo.address)) as two:
        threads = [threading.Thread(target=use, args=(e,)) for e in (one, two, one, two)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(WAIT * 3)
        assert errors == []
        assert one.status()["tcp"]["completed"] + two.status()["tcp"]["completed"] == 20


def test_address_by_name_takes_ipv6_without_brackets():
    server = ThreadedEcho("::1")
    try:
        document = faults.document(
            "names",
            [faults.udp_proxy("dns", "127.0.0.1:53"), faults.tcp_proxy("db", server.address,
                                                                   listen="[::1]:0")],
            [faults.phase("only")],
        )
        with ostrel.SyncEngine(document) as engine:
            assert engine.endpoints()["tcp"][0].startswith("[::1]:")
            host, port = engine.address("db")
            assert host == "::1" and port > 0
            assert ping((host, port)) == b"ping"
            assert engine.address("dns")[0] == "127.0.0.1"
            assert engine.proxies() == {"dns": "udp", "db": "tcp"}
            with pytest.raises(KeyError, match="no proxy named 'cache'; the document has "
                                               "'dns', 'db'"):
                engine.address("cache")
            with pytest.raises(KeyError, match="no proxy named 'cache'"):
                with engine.inject("cache", faults.blackhole()):
                    pass
        with pytest.raises(RuntimeError, match="^the engine has been stopped$"):
            engine.address("db")
    finally:
        server.close()


@pytest.mark.parametrize("raises", [False, True])
def test_inject_replaces_a_proxys_faults_for_the_block_sync(echo, raises):
    latency = faults.latency(faults.uniform(5, 5), flow="to-client")
    with ostrel.SyncEngine(doc(echo.address, latency)) as engine:
        with contextlib.suppress(KeyError):
            with engine.inject("db", faults.blackhole()) as same:
                assert same is engine
                assert engine.faults_of("db") == [{"type": "blackhole", "flow": "both"}]
                with pytest.raises(socket.timeout):
                    with socket.create_connection(engine.address("db"), timeout=WAIT) as c:
                        c.settimeout(0.3)
                        c.sendall(b"x")
                        c.recv(1)
                if raises:
                    raise KeyError("the block failed")
        assert engine.faults_of("db") == [latency]
        assert ping(engine.address("db")) == b"ping"


@pytest.mark.parametrize("raises", [False, True])
async def test_inject_replaces_a_proxys_faults_for_the_block_async(echo, raises):
    async with ostrel.Engine(doc(echo.address)) as engine:
        with contextlib.suppress(KeyError):
            async with engine.inject("db", [faults.connection_reset(1.0)]):
                assert await engine.faults_of("db") == [
                    {"type": "connection-reset", "flow": "both", "probability": 1.0}
                ]
                if raises:
                    raise KeyError("the block failed")
        assert await engine.faults_of("db") == []
        assert await asyncio.to_thread(ping, engine.address("db")) == b"ping"


def test_a_sync_engine_called_from_an_async_test_does_not_need_its_loop(echo):
    async def inside_a_loop():
        with ostrel.SyncEngine(doc(echo.address)) as engine:
            return engine.status()["tcp"]["opened"]

    assert asyncio.run(inside_a_loop()) == 0


EXIT_PROGRAM = r"""
import socket, sys, threading
import ostrel
from ostrel import faults

listener = socket.create_server(("127.0.0.1", 0))
def serve():
    while True:
        conn, _ = listener.accept()
        conn.sendall(b"hello")
threading.Thread(target=serve, daemon=True).start()
upstream = "127.0.0.1:%d" % listener.getsockname()[1]
document = faults.document("exit", [faults.tcp_proxy("db", upstream)], [faults.phase("p")])
left = ostrel.SyncEngine(document)
left.start()
client = socket.create_connection(left.address("db"))
assert client.recv(5) == b"hello"
other = ostrel.SyncEngine(document)   # made, never started
print("leaving", flush=True)
"""


def test_interpreter_exit_shuts_down_what_is_left_running():
    done = subprocess.run(
        [sys.executable, "-c", EXIT_PROGRAM], capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == "leaving\n"
    assert done.stderr == ""


@pytest.mark.parametrize(
    "proxy",
    [
        ["db", "tcp", "127.0.0.1:0", None],
        {"name": "db", "protocol": {"tcp": None}, "listen": "127.0.0.1:0", "upstream": None},
    ],
    ids=["proxy-as-array", "protocol-as-tag-object"],
)
def test_addresses_by_name_in_every_form_the_engine_reads(echo, proxy):
    if isinstance(proxy, list):
        proxy[3] = echo.address
        document = [1, "forms", [proxy], [["only", None, []]]]
    else:
        proxy["upstream"] = echo.address
        document = {"schema_version": 1, "name": "forms", "proxies": [proxy],
                    "phases": [{"name": "only", "proxies": []}]}
    with ostrel.SyncEngine(document) as engine:
        assert engine.proxies() == {"db": "tcp"}
        assert ping(engine.address("db")) == b"ping"
