"""Loopback servers and clients for the engine's tests. Everything binds 127.0.0.1 on
ephemeral ports and every wait is bounded."""

import asyncio
import json
import socket

from ostrel.testing import EchoServer  # noqa: F401  (the TCP upstream every test shares)

WAIT = 10.0  # seconds any single step may take before a test gives up


def compact(value):
    return json.dumps(value, separators=(",", ":"))


def document(proxies, phases=None, name="test-run"):
    if phases is None:
        phases = [{"name": "only", "proxies": []}]
    return compact({"schema_version": 1, "name": name, "proxies": proxies, "phases": phases})


def tcp_proxy(upstream, name="db", listen="127.0.0.1:0"):
    return {"name": name, "protocol": "tcp", "listen": listen, "upstream": upstream}


def one_phase(proxy, *faults):
    return [{"name": "only", "proxies": [{"proxy": proxy, "faults": list(faults)}]}]


def free_port():
    """A port nothing listens on (bound and released at once)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def endpoint(engine_endpoints, protocol="tcp", index=0):
    host, port = json.loads(engine_endpoints)[protocol][index].rsplit(":", 1)
    return host.strip("[]"), int(port)


async def open_client(address):
    return await asyncio.wait_for(asyncio.open_connection(*address), WAIT)


async def exchange(address, payload):
    """Connects, sends `payload`, half-closes and returns everything read back."""
    reader, writer = await open_client(address)
    try:
        writer.write(payload)
        await writer.drain()
        writer.write_eof()
        return await asyncio.wait_for(reader.read(), WAIT)
    finally:
        writer.close()


async def records(engine, count):
    """The next `count` transport records, decoded."""
    return [json.loads(await asyncio.wait_for(engine.next_record(), WAIT)) for _ in range(count)]
