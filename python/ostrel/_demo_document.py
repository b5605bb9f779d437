"""The demo's run document: a baseline, one phase for each kind of fault, and recovery."""

from __future__ import annotations

from typing import Any

from . import faults
from ._engine import field, tag

# Upstreams written into the printed document; the demo points its proxies at its own services.
ECHO_UPSTREAM = "127.0.0.1:7"
DNS_UPSTREAM = "127.0.0.1:53"

# (name, seconds, faults per proxy)
PHASES: list[tuple[str, float, dict[str, list[faults.Fault]]]] = [
    ("baseline", 3, {}),
    (
        "latency",
        4,
        {
            "echo": [faults.latency(faults.pareto_normal(1.5, 10, 5, 2), flow="to-client")],
            "resolver": [faults.latency(faults.uniform(20, 40), flow="to-client")],
        },
    ),
    ("jitter", 3, {"echo": [faults.jitter(5, 60, 0.5, flow="both")]}),
    ("bandwidth", 4, {"echo": [faults.bandwidth(65536, flow="to-client")]}),
    (
        "blackhole",
        3,
        {
            "echo": [faults.blackhole(flow="to-client")],
            "resolver": [faults.blackhole(flow="to-upstream")],
        },
    ),
    ("connection-reset", 3, {"echo": [faults.connection_reset(0.5, flow="to-upstream")]}),
    ("dns-refused", 2, {"resolver": [faults.dns("refused")]}),
    ("dns-nx-domain", 2, {"resolver": [faults.dns("nx-domain")]}),
    ("dns-timeout", 2, {"resolver": [faults.dns("timeout")]}),
    ("recovery", 2, {}),
]


def _duration(seconds: float, scale: float) -> str:
    if scale == 1.0 and float(seconds).is_integer():
        return f"{int(seconds)}s"
    return f"{max(1, round(seconds * scale * 1000))}ms"


def document(scale: float = 1.0) -> faults.RunDocument:
    """The demo's document, each phase `scale` times as long as written above."""
    return faults.document(
        "ostrel-demo",
        [
            faults.tcp_proxy("echo", ECHO_UPSTREAM, listen="127.0.0.1:0"),
            faults.udp_proxy("resolver", DNS_UPSTREAM, listen="127.0.0.1:0"),
        ],
        [faults.phase(name, _duration(seconds, scale), each) for name, seconds, each in PHASES],
    )


def point_upstreams(document: Any, echo: str, resolver: str) -> None:
    """Points every TCP proxy of a decoded document at `echo` and every UDP proxy at
    `resolver`, in whichever form the document writes its proxies."""
    for proxy in field(document, "proxies", 2):
        address = echo if tag(field(proxy, "protocol", 1)) == "tcp" else resolver
        if isinstance(proxy, dict):
            proxy["upstream"] = address
        else:
            proxy[3] = address
