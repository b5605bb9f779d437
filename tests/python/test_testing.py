"""`ostrel.testing`: the loopback services and the DNS client that tests put the engine in
front of, used on a thread of their own and on the running loop."""

import asyncio
import socket
import struct
import threading

import pytest

import ostrel
from ostrel import faults
from ostrel.testing import DnsServer, EchoServer, dns_query, lookup, parse_answer

WAIT = 10.0
AAAA = 28


def echo_once(host, port, payload):
    """Sends `payload`, half-closes and reads until the server closes its side."""
    with socket.create_connection((host, port), timeout=WAIT) as client:
        client.sendall(payload)
        client.shutdown(socket.SHUT_WR)
        received = b""
        while data := client.recv(65536):
            received += data
        return received


@pytest.mark.parametrize("host, shown", [("127.0.0.1", "127.0.0.1"), ("::1", "[::1]")])
def test_the_echo_server_on_a_thread_echoes_and_closes_after_the_client(host, shown):
    payload = bytes(range(256)) * 1000
    with EchoServer(host) as echo:
        assert echo.port != 0 and echo.address == f"{shown}:{echo.port}"
        assert echo_once(echo.host, echo.port, payload) == payload
        assert echo_once(echo.host, echo.port, b"again") == b"again"
        assert echo.connections == 2
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection((host, echo.port), timeout=WAIT).close()


def test_leaving_the_block_cuts_a_connection_a_client_still_holds():
    threads_before = threading.active_count()
    with EchoServer() as echo:
        held = socket.create_connection((echo.host, echo.port), timeout=WAIT)
        held.sendall(b"x")
        assert held.recv(1) == b"x"
    # Cut, not waited for: the client sees its end at once, and the service's thread is gone.
    with held:
        try:
            assert held.recv(1) == b""
        except ConnectionResetError:
            pass
    assert threading.active_count() == threads_before


async def test_the_echo_server_runs_on_the_running_loop_in_front_of_an_engine():
    document = faults.document(
        "echo", [faults.tcp_proxy("echo", "127.0.0.1:1")], [faults.phase("calm")]
    )
    async with EchoServer() as echo:
        document["proxies"][0]["upstream"] = echo.address
        async with ostrel.Engine(document) as engine:
            reader, writer = await asyncio.wait_for(
                asyncio.open_connection(*engine.address("echo")), WAIT
            )
            writer.write(b"through the proxy")
            writer.write_eof()
            assert await asyncio.wait_for(reader.read(), WAIT) == b"through the proxy"
            writer.close()
        assert echo.connections == 1


def test_the_dns_server_answers_a_queries_with_its_address_and_others_with_none():
    with DnsServer(answer="10.1.2.3") as dns:
        answer = lookup(dns.host, dns.port, "db.example.test", timeout=WAIT)
        assert (answer.status, answer.truncated) == ("NOERROR", False)
        assert answer.addresses == ("10.1.2.3",)
        other = lookup(dns.host, dns.port, "db.example.test", query_type=AAAA, timeout=WAIT)
        assert (other.status, other.addresses) == ("NOERROR", ())
        assert dns.queries == 2


def test_the_dns_server_leaves_what_is_not_a_query_unanswered():
    with DnsServer() as dns, socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.settimeout(0.3)
        sock.connect((dns.host, dns.port))
        answer = DnsServer().respond(dns_query("x.test", 7))
        for datagram in [b"", b"\0" * 11, b"\0" * 12, answer, dns_query("x.test")[:-1]]:
            sock.send(datagram)
        with pytest.raises(TimeoutError):
            sock.recv(512)
        assert dns.queries == 0


# What each DNS fault does to a query, as `lookup` reports it.
DNS_FAULTS = [
    ("refused", "REFUSED", False, 0),
    ("serv-fail", "SERVFAIL", False, 0),
    ("nx-domain", "NXDOMAIN", False, 0),
    ("truncated", "NOERROR", True, 0),
    ("empty-answer", "NOERROR", False, 0),
    ("random-a", "NOERROR", False, 1),
    (None, "NOERROR", False, 1),
]


def test_lookup_reads_what_each_dns_fault_answers():
    with DnsServer() as dns:
        document = faults.document(
            "dns", [faults.udp_proxy("resolver", dns.address)], [faults.phase("calm")]
        )
        with ostrel.SyncEngine(document) as engine:
            host, port = engine.address("resolver")
            for case, status, truncated, addresses in DNS_FAULTS:
                engine.set_faults("resolver", [faults.dns(case)] if case else [])
                answer = lookup(host, port, timeout=WAIT)
                assert (answer.status, answer.truncated, len(answer.addresses)) == (
                    status,
                    truncated,
                    addresses,
                ), case
            engine.set_faults("resolver", faults.dns("timeout"))
            with pytest.raises(TimeoutError):
                lookup(host, port, timeout=0.3)


def header(flags=0x8180, questions=1, answers=1):
    return struct.pack("!HHHHHH", 1, flags, questions, answers, 0, 0)


QUESTION = b"\x01x\x00" + struct.pack("!HH", 1, 1)


@pytest.mark.parametrize(
    "datagram",
    [
        pytest.param(b"\x00" * 11, id="shorter than a header"),
        pytest.param(header(flags=0x0100, answers=0) + QUESTION, id="a query"),
        pytest.param(header(answers=0) + b"\x05ab", id="name past the end"),
        pytest.param(header(answers=0) + b"\x01x\x00\x00", id="question past the end"),
        pytest.param(header(answers=0) + b"\x80x\x00" + QUESTION[3:], id="bad label length"),
        pytest.param(header() + QUESTION + b"\xc0\x0c" + b"\x00" * 6, id="record past the end"),
        pytest.param(
            header() + QUESTION + b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + b"\x7f",
            id="record data past the end",
        ),
    ],
)
def test_parse_answer_refuses_what_is_not_a_whole_answer(datagram):
    with pytest.raises(ValueError):
        parse_answer(datagram)


@pytest.mark.parametrize(
    "name", ["a..b", "x" * 64 + ".test", ".".join(["abcdefgh"] * 30), "é.test"]
)
def test_dns_query_refuses_what_is_not_a_dns_name(name):
    with pytest.raises(ValueError):
        dns_query(name)


def test_a_query_and_its_answer_read_back():
    query = dns_query("db.example.test", 0x1234)
    answer = parse_answer(DnsServer(answer="192.0.2.7").respond(query))
    assert (answer.id, answer.rcode, answer.addresses) == (0x1234, 0, ("192.0.2.7",))
