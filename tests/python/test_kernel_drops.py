"""The kernel's drop counts of UDP sockets: reading /proc/net/udp{,6}, and what the engines
report per UDP proxy. Linux only; every socket binds loopback."""

import asyncio
import ipaddress
import os
import socket
import subprocess
import sys
import time

import pytest

import ostrel
from netutil import WAIT, document, tcp_proxy
from ostrel import _kernel
from ostrel.testing import EchoServer

pytestmark = pytest.mark.skipif(
    not sys.platform.startswith("linux"), reason="the drop counts are Linux's"
)


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


FAMILIES = [
    pytest.param(socket.AF_INET, "127.0.0.1", id="ipv4"),
    pytest.param(
        socket.AF_INET6,
        "::1",
        id="ipv6",
        marks=pytest.mark.skipif(not has_ipv6_loopback(), reason="no ::1"),
    ),
]


@pytest.mark.skipif(sys.byteorder != "little", reason="the table's words are in host order")
@pytest.mark.parametrize(
    "text, address, port",
    [
        ("0100007F:1F90", "127.0.0.1", 8080),
        ("00000000:0035", "0.0.0.0", 53),
        ("0101A8C0:FFFF", "192.168.1.1", 65535),
        ("00000000000000000000000001000000:0050", "::1", 80),
        ("00000000000000000000000000000000:0035", "::", 53),
        ("0000000000000000FFFF00000100007F:1F90", "::ffff:127.0.0.1", 8080),
        ("B80D0120000000000000000001000000:01BB", "2001:db8::1", 443),
        ("000080FE00000000FF000002040300FE:0001", "fe80::200:ff:fe00:304", 1),
    ],
)
def test_addresses_decode_word_by_word(text, address, port):
    assert _kernel.decode_address(text) == (ipaddress.ip_address(address), port)


def proc_line(inode):
    """The /proc/net/udp{,6} line of the socket with `inode`, split, read independently of
    the module under test."""
    for path in _kernel.TABLES:
        with open(path) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if int(fields[9]) == inode:
                    return fields
    raise AssertionError(f"no socket with inode {inode} in /proc/net/udp")


@pytest.mark.parametrize("family, host", FAMILIES)
def test_a_bound_socket_is_found_at_its_address_by_its_inode(family, host):
    with socket.socket(family, socket.SOCK_DGRAM) as s:
        s.bind((host, 0))
        port = s.getsockname()[1]
        inode = os.fstat(s.fileno()).st_ino
        assert inode in _kernel.socket_inodes()
        [found] = [x for x in _kernel.read_tables() if x.inode == inode]
        assert (found.address, found.port) == (ipaddress.ip_address(host), port)
        # Only the port asked for is read.
        assert [x.inode for x in _kernel.read_tables(ports={port}) if x.inode == inode] == [inode]
        assert not [x for x in _kernel.read_tables(ports={port ^ 1}) if x.inode == inode]


def flood(host, port, family, count=400, size=200):
    with socket.socket(family, socket.SOCK_DGRAM) as sender:
        for _ in range(count):
            sender.sendto(b"f" * size, (host, port))
    return count


@pytest.mark.parametrize("family, host", FAMILIES)
def test_a_full_receive_buffer_counts_every_datagram_it_refused(family, host):
    with socket.socket(family, socket.SOCK_DGRAM) as receiver:
        # The smallest buffer the kernel allows holds a handful of datagrams; nobody reads.
        receiver.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1)
        receiver.bind((host, 0))
        port = receiver.getsockname()[1]
        sent = flood(host, port, family)
        drops = _kernel.drops_at({"flooded": (host, port), "elsewhere": (host, port ^ 1)})
        assert drops is not None
        shown = int(proc_line(os.fstat(receiver.fileno()).st_ino)[-1])
        assert drops == {"flooded": shown, "elsewhere": 0}
        assert drops["flooded"] > 0
        # What the buffer kept and what it refused are every datagram sent.
        receiver.setblocking(False)
        kept = 0
        while True:
            try:
                receiver.recv(4096)
            except BlockingIOError:
                break
            kept += 1
        assert kept > 0
        assert kept + drops["flooded"] == sent


HOLDER = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1], flush=True)
sys.stdin.read()
"""


def test_another_process_socket_at_the_address_is_never_counted():
    holder = subprocess.Popen(
        [sys.executable, "-c", HOLDER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
    )
    try:
        port = int(holder.stdout.readline())
        flood("127.0.0.1", port, socket.AF_INET)
        theirs = _kernel.drops_at({"x": ("127.0.0.1", port)}, pid=holder.pid)
        assert theirs is not None and theirs["x"] > 0
        assert _kernel.drops_at({"x": ("127.0.0.1", port)}) == {"x": 0}
    finally:
        holder.communicate("", timeout=WAIT)


class Silent:
    """A UDP upstream on 127.0.0.1 that reads nothing and never answers."""

    def __enter__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        return "127.0.0.1:%d" % self.sock.getsockname()[1]

    def __exit__(self, *exc):
        self.sock.close()


def udp_proxy(name, upstream):
    return {"name": name, "protocol": "udp", "listen": "127.0.0.1:0", "upstream": upstream}


def send_each(engine, names, count=20):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
        for name in names:
            for _ in range(count):
                client.sendto(b"query", engine.address(name))


def started(status):
    return status["udp"]["started"]


async def test_engine_reports_each_udp_proxy_and_keeps_the_count_after_shutdown():
    async with EchoServer() as echo:
        with Silent() as silent:
            doc = document(
                [tcp_proxy(echo.address, "db"), udp_proxy("dns", silent),
                 udp_proxy("metrics", silent)]
            )
            engine = ostrel.Engine(doc)
            with pytest.raises(RuntimeError):
                engine.kernel_drops()
            await engine.start()
            try:
                send_each(engine, ["dns", "metrics"])
                deadline = time.monotonic() + WAIT
                while started(await engine.status()) < 40 and time.monotonic() < deadline:
                    await asyncio.sleep(0.02)
                assert started(await engine.status()) == 40
                assert engine.kernel_drops() == {"dns": 0, "metrics": 0}
            finally:
                await engine.shutdown()
            assert engine.kernel_drops() == {"dns": 0, "metrics": 0}


def test_sync_engine_reports_the_same_and_nothing_for_tcp_only_documents():
    with Silent() as silent:
        with ostrel.SyncEngine(document([udp_proxy("dns", silent)])) as engine:
            send_each(engine, ["dns"])
            assert engine.kernel_drops() == {"dns": 0}
        assert engine.kernel_drops() == {"dns": 0}
    with ostrel.SyncEngine(document([tcp_proxy("127.0.0.1:9", "db")])) as engine:
        assert engine.kernel_drops() == {}
