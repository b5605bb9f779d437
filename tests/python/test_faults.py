"""`ostrel.faults`: the builders write exactly the documents the engine reads, and their types
hold exactly the vocabulary the engine accepts."""

import json
import re
import subprocess
import sys
import textwrap
import time
import typing

import pytest

import _ostrel
import ostrel
from ostrel import faults
from netutil import EchoServer, exchange

DISTRIBUTIONS = [
    faults.normal(120, 15),
    faults.pareto(1.5, 20),
    faults.pareto_normal(2, 10, 50, 5.5),
    faults.uniform(150, 150),
]

BUILT = [
    (faults.normal(120, 15), {"type": "normal", "mean_ms": 120, "stddev_ms": 15}),
    (faults.pareto(1.5, 20), {"type": "pareto", "shape": 1.5, "scale_ms": 20}),
    (
        faults.pareto_normal(2, 10, 50, 5.5),
        {
            "type": "pareto-normal",
            "pareto_shape": 2,
            "pareto_scale_ms": 10,
            "normal_mean_ms": 50,
            "normal_stddev_ms": 5.5,
        },
    ),
    (faults.uniform(0, 40.5), {"type": "uniform", "min_ms": 0, "max_ms": 40.5}),
    (
        faults.latency(faults.uniform(150, 150)),
        {
            "type": "latency",
            "flow": "both",
            "distribution": {"type": "uniform", "min_ms": 150, "max_ms": 150},
        },
    ),
    (
        faults.latency(faults.normal(1, 2), flow="to-client"),
        {
            "type": "latency",
            "flow": "to-client",
            "distribution": {"type": "normal", "mean_ms": 1, "stddev_ms": 2},
        },
    ),
    (
        faults.jitter(5, 40.5, 0.25, flow="to-upstream"),
        {
            "type": "jitter",
            "flow": "to-upstream",
            "min_delay_ms": 5,
            "max_delay_ms": 40.5,
            "probability": 0.25,
        },
    ),
    (faults.bandwidth(65536), {"type": "bandwidth", "flow": "both", "bytes_per_second": 65536}),
    (faults.blackhole(), {"type": "blackhole", "flow": "both"}),
    (faults.blackhole(flow="to-client"), {"type": "blackhole", "flow": "to-client"}),
    (
        faults.connection_reset(1, flow="to-upstream"),
        {"type": "connection-reset", "flow": "to-upstream", "probability": 1},
    ),
    (faults.dns("nx-domain"), {"type": "dns", "case": "nx-domain"}),
    (faults.dns("delay", 500), {"type": "dns", "case": "delay", "delay_ms": 500}),
    # Zero is a delay like any other, not a missing one.
    (faults.dns("delay", 0), {"type": "dns", "case": "delay", "delay_ms": 0}),
    (
        faults.tcp_proxy("db", "127.0.0.1:5432"),
        {"name": "db", "protocol": "tcp", "listen": "127.0.0.1:0", "upstream": "127.0.0.1:5432"},
    ),
    (
        faults.udp_proxy("resolver", "10.0.0.2:53", listen="[::1]:15353"),
        {"name": "resolver", "protocol": "udp", "listen": "[::1]:15353", "upstream": "10.0.0.2:53"},
    ),
    (faults.phase("recovery"), {"name": "recovery", "proxies": []}),
    (faults.phase("baseline", "30s"), {"name": "baseline", "duration": "30s", "proxies": []}),
    # Tuples and other sequences come out as the lists that decoded JSON holds.
    (
        faults.phase("outage", faults={"db": (faults.blackhole(),), "cache": []}),
        {
            "name": "outage",
            "proxies": [
                {"proxy": "db", "faults": [{"type": "blackhole", "flow": "both"}]},
                {"proxy": "cache", "faults": []},
            ],
        },
    ),
    (
        faults.proxy_faults({"b": [faults.dns("refused")], "a": ()}),
        [
            {"proxy": "b", "faults": [{"type": "dns", "case": "refused"}]},
            {"proxy": "a", "faults": []},
        ],
    ),
    (
        faults.document("n", (faults.tcp_proxy("db", "h:1"),), (faults.phase("p"),)),
        {
            "schema_version": 1,
            "name": "n",
            "proxies": [
                {"name": "db", "protocol": "tcp", "listen": "127.0.0.1:0", "upstream": "h:1"}
            ],
            "phases": [{"name": "p", "proxies": []}],
        },
    ),
]


def _case_name(expected):
    if isinstance(expected, list):
        return "proxy_faults"
    for key in ("schema_version", "type", "protocol"):
        if key in expected:
            return str(expected[key]) if key != "schema_version" else "document"
    return "phase-" + expected["name"]


@pytest.mark.parametrize("built, expected", BUILT, ids=[_case_name(e) for _, e in BUILT])
def test_builders_write_the_document_objects_in_document_order(built, expected):
    assert type(built) is type(expected)
    assert built == expected  # lists stay lists: a tuple would not compare equal
    assert json.dumps(built) == json.dumps(expected)  # the same keys in the same order


def test_a_built_document_is_the_hand_written_one(run_document):
    built = faults.document(
        "checkout-degradation",
        [
            faults.tcp_proxy("database", "database:5432", listen="127.0.0.1:15432"),
            faults.udp_proxy("resolver", "10.0.0.2:53", listen="127.0.0.1:15353"),
        ],
        [
            faults.phase("baseline", "30s"),
            faults.phase(
                "slow-database",
                "2m 30s",
                {
                    "database": [
                        faults.latency(faults.normal(120, 15), flow="to-client"),
                        faults.jitter(5, 40.5, 0.25),
                        faults.bandwidth(65536, flow="to-upstream"),
                    ],
                    "resolver": [faults.dns("delay", 500)],
                },
            ),
            faults.phase(
                "outage",
                "10s",
                {"database": [faults.blackhole(flow="to-client"), faults.connection_reset(0.5)]},
            ),
            faults.phase("recovery"),
        ],
    )
    assert json.dumps(built) == json.dumps(run_document)


def test_the_engine_accepts_a_document_built_from_every_builder():
    flows = typing.get_args(faults.Flow)
    stream_faults = [
        faults.jitter(0, 40.5, 1, flow=flows[0]),
        faults.bandwidth(1024, flow=flows[1]),
        faults.blackhole(flow=flows[2]),
        faults.connection_reset(0),
    ]
    dns_faults = [faults.dns(case) for case in typing.get_args(faults.DnsCase)]
    doc = faults.document(
        "every-builder",
        [faults.tcp_proxy("db", "127.0.0.1:1"), faults.udp_proxy("dns", "127.0.0.1:1")],
        [
            faults.phase("latency", "250ms", {"db": [faults.latency(d) for d in DISTRIBUTIONS]}),
            faults.phase("streams", "1m 30s", {"db": stream_faults}),
            faults.phase("dns", "1.5h", {"dns": [*dns_faults, faults.dns("delay", 250)]}),
            faults.phase("rest"),
        ],
    )
    assert json.loads(json.dumps(doc)) == doc  # nothing but JSON values
    engine = _ostrel.Engine(json.dumps(doc))  # raises ValueError with the engine's reason
    assert not engine.alive()


def _literal_values(typed_dict):
    return typing.get_args(typing.get_type_hints(typed_dict)["type"])


def _union_tags(union):
    return tuple(tag for member in typing.get_args(union) for tag in _literal_values(member))


def _with_fault(fault, proxy=None):
    proxy = proxy or faults.udp_proxy("p", "127.0.0.1:1")
    return faults.document("vocabulary", [proxy], [faults.phase("only", faults={"p": [fault]})])


@pytest.mark.parametrize(
    "values, refused",
    [
        (typing.get_args(faults.Flow), _with_fault({**faults.blackhole(), "flow": "bogus"})),
        (typing.get_args(faults.DnsCase), _with_fault({**faults.dns("delay"), "case": "bogus"})),
        (
            typing.get_args(faults.Transport),
            _with_fault(faults.blackhole(), {**faults.udp_proxy("p", "h:1"), "protocol": "bogus"}),
        ),
        (_union_tags(faults.Fault), _with_fault({"type": "bogus", "flow": "both"})),
        (_union_tags(faults.Distribution), _with_fault(faults.latency({"type": "bogus"}))),
    ],
    ids=["flow", "dns-case", "protocol", "fault-type", "distribution-type"],
)
def test_the_literal_types_hold_exactly_the_values_the_engine_names(values, refused):
    with pytest.raises(ValueError) as refusal:
        _ostrel.Engine(json.dumps(refused))
    message = str(refusal.value)
    assert "unknown variant `bogus`, expected" in message
    expected = re.findall(r"`([^`]+)`", message.split(", expected", 1)[1])
    assert tuple(expected) == values


async def test_a_built_latency_delays_a_real_connection():
    delay = faults.latency(faults.uniform(150, 150), flow="to-client")
    async with EchoServer() as echo:
        doc = faults.document(
            "slow-echo",
            [faults.tcp_proxy("echo", echo.address)],
            [faults.phase("slow", faults={"echo": [delay]})],
        )
        async with ostrel.Engine(doc) as engine:
            # The engine writes doubles as 150.0, which compares equal to the 150 given.
            assert await engine.active_faults() == faults.proxy_faults({"echo": [delay]})
            host, port = engine.endpoints()["tcp"][0].rsplit(":", 1)
            began = time.monotonic()
            assert await exchange((host, int(port)), b"ping") == b"ping"
            assert time.monotonic() - began >= 0.14
            status = await engine.status()
            assert status["effects"]["latency_applications"] >= 1


CORRECT = """
    import ostrel

    async def main(upstream: str) -> float:
        doc = faults.document(
            "typed",
            [faults.tcp_proxy("db", upstream), faults.udp_proxy("dns", "127.0.0.1:53")],
            [faults.phase("slow", "1m", {"db": [faults.latency(faults.pareto(2, 5))]}),
             faults.phase("rest", faults={"dns": [faults.dns("random-a")]})],
        )
        async with ostrel.Engine(doc) as engine:
            await engine.set_faults("db", [faults.blackhole(flow="to-upstream")])
            await engine.schedule_add_phase(
                "more", None, faults.proxy_faults({"dns": [faults.dns("delay", 20)]})
            )
        fault = doc["phases"][0]["proxies"][0]["faults"][0]
        if fault["type"] == "latency" and fault["distribution"]["type"] == "pareto":
            return fault["distribution"]["scale_ms"]
        return 0.0
"""


@pytest.mark.parametrize(
    "snippet, refused",
    [
        (CORRECT, None),
        ('faults.latency(faults.normal(1, 1), flow="to_client")', "to_client"),
        ('faults.dns("servfail")', "servfail"),
        ('faults.phase("p")["proxy"]', '"proxy"'),
    ],
    ids=["correct", "misspelt-flow", "misspelt-dns-case", "misspelt-key"],
)
def test_mypy_strict_refuses_misspelt_values_and_keys(
    snippet, refused, tmp_path, tmp_path_factory
):
    source = tmp_path / "snippet.py"
    source.write_text("from ostrel import faults\n" + textwrap.dedent(snippet) + "\n")
    cache = tmp_path_factory.getbasetemp() / "mypy-cache"  # shared: later runs take seconds
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(cache), source.name],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=300,
    )
    if refused is None:
        assert result.returncode == 0, result.stdout + result.stderr
    else:
        assert result.returncode == 1, result.stdout + result.stderr
        errors = [line for line in result.stdout.splitlines() if ": error:" in line]
        assert errors and all(line.startswith("snippet.py:2:") for line in errors), result.stdout
        assert refused in errors[0]
