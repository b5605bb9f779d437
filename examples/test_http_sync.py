"""Synchronous pytest tests that put ostrel between an HTTP client and its server.

    pytest examples/test_http_sync.py

Installing ostrel is all the setup: pytest finds its plugin, which offers the `ostrel_engine`
fixture. The server is the standard library's `http.server` on a thread and the client is
`urllib`; in a real suite they are your service's dependency and your service itself. When one
of these tests fails, its report gains an "ostrel" section: the faults in force, the counters
and the last connections the engine saw.
"""

from __future__ import annotations

import http.server
import threading
import time
import urllib.error
import urllib.request
from collections.abc import Iterator

import pytest

import ostrel
from ostrel import faults


class Hello(http.server.BaseHTTPRequestHandler):
    def do_GET(self) -> None:
        body = b"hello\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format: str, *args: object) -> None:
        pass


@pytest.fixture
def service() -> Iterator[str]:
    """The real service, on a port the system picks."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Hello)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield f"127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()


@pytest.fixture
def api(ostrel_engine: ostrel.SyncEngineFactory, service: str) -> ostrel.SyncEngine:
    """The service behind a proxy named "api", with no fault until a test asks for one."""
    document = faults.document(
        "http-sync",
        [faults.tcp_proxy("api", upstream=service)],
        [faults.phase("healthy")],
    )
    return ostrel_engine(document)


def get(engine: ostrel.SyncEngine, timeout: float = 5.0) -> bytes:
    host, port = engine.address("api")
    with urllib.request.urlopen(f"http://{host}:{port}/", timeout=timeout) as response:
        body: bytes = response.read()
        return body


def test_latency_delays_each_new_connection(api: ostrel.SyncEngine) -> None:
    assert get(api) == b"hello\n"
    # urllib opens a connection per request, so each answer waits once for the latency.
    with api.inject("api", faults.latency(faults.uniform(200, 200), flow="to-client")):
        began = time.monotonic()
        assert get(api) == b"hello\n"
        assert time.monotonic() - began >= 0.19
    assert api.status()["effects"]["latency_applications"] == 1


def test_a_blackhole_makes_the_client_time_out(api: ostrel.SyncEngine) -> None:
    with api.inject("api", faults.blackhole(flow="to-client")):
        with pytest.raises((TimeoutError, urllib.error.URLError)):
            get(api, timeout=0.5)
    # Lifted with the block: the next request goes through at once.
    assert get(api) == b"hello\n"


def test_a_reset_reaches_the_client_as_an_error(api: ostrel.SyncEngine) -> None:
    with api.inject("api", faults.connection_reset(1.0)):
        with pytest.raises((ConnectionError, urllib.error.URLError)):
            get(api)
    record = api.next_record(timeout=5)
    assert record is not None and record["stream"]["outcome"] == "fault-reset"
