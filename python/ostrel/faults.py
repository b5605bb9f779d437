"""Typed builders for run documents, fault lists and phase schedules.

Each builder returns the plain dict that the document holds at that place, keys in the order
the engine writes them, so a built document is JSON-ready and compares equal to the same
document written by hand or decoded from JSON text:

    from ostrel import faults

    document = faults.document(
        "slow-echo",
        [faults.tcp_proxy("echo", upstream="127.0.0.1:7000")],
        [
            faults.phase("baseline", "5s"),
            faults.phase("slow", "20s", {"echo": [
                faults.latency(faults.normal(120, 15), flow="to-client"),
                faults.bandwidth(262144),
            ]}),
        ],
    )

The TypedDicts below describe those dicts for mypy and editors; a misspelt flow, DNS case or
key is a type error. Values are passed through unchanged: the engine checks ranges and
reports a bad value with its path in the document and a hint, so nothing is checked here.
Hand-written dicts and JSON text stay accepted everywhere; these builders are a convenience.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import Literal, NotRequired, TypedDict

__all__ = [
    "BandwidthFault",
    "BlackholeFault",
    "ConnectionResetFault",
    "Distribution",
    "DnsCase",
    "DnsFault",
    "Fault",
    "Flow",
    "JitterFault",
    "LatencyFault",
    "NormalDistribution",
    "ParetoDistribution",
    "ParetoNormalDistribution",
    "PhaseSpec",
    "ProxyFaults",
    "ProxySpec",
    "RunDocument",
    "Transport",
    "UniformDistribution",
    "bandwidth",
    "blackhole",
    "connection_reset",
    "dns",
    "document",
    "jitter",
    "latency",
    "normal",
    "pareto",
    "pareto_normal",
    "phase",
    "proxy_faults",
    "tcp_proxy",
    "udp_proxy",
    "uniform",
]

Flow = Literal["to-upstream", "to-client", "both"]
"""Which bytes a fault acts on: the client's towards the upstream, the answers, or both."""

DnsCase = Literal[
    "delay",
    "timeout",
    "truncated",
    "refused",
    "serv-fail",
    "nx-domain",
    "empty-answer",
    "random-a",
]
"""What a DNS fault does to each query passing a UDP proxy."""

Transport = Literal["tcp", "udp"]


# Delay distributions of a latency fault; every value is in milliseconds except the shapes.


class NormalDistribution(TypedDict):
    type: Literal["normal"]
    mean_ms: float
    stddev_ms: float


class ParetoDistribution(TypedDict):
    type: Literal["pareto"]
    shape: float
    scale_ms: float


class ParetoNormalDistribution(TypedDict):
    type: Literal["pareto-normal"]
    pareto_shape: float
    pareto_scale_ms: float
    normal_mean_ms: float
    normal_stddev_ms: float


class UniformDistribution(TypedDict):
    type: Literal["uniform"]
    min_ms: float
    max_ms: float


Distribution = (
    NormalDistribution | ParetoDistribution | ParetoNormalDistribution | UniformDistribution
)


# Faults.


class LatencyFault(TypedDict):
    type: Literal["latency"]
    flow: Flow
    distribution: Distribution


class JitterFault(TypedDict):
    type: Literal["jitter"]
    flow: Flow
    min_delay_ms: float
    max_delay_ms: float
    probability: float


class BandwidthFault(TypedDict):
    type: Literal["bandwidth"]
    flow: Flow
    bytes_per_second: int


class BlackholeFault(TypedDict):
    type: Literal["blackhole"]
    flow: Flow


class ConnectionResetFault(TypedDict):
    type: Literal["connection-reset"]
    flow: Flow
    probability: float


class DnsFault(TypedDict):
    type: Literal["dns"]
    case: DnsCase
    delay_ms: NotRequired[int | None]


Fault = (
    LatencyFault | JitterFault | BandwidthFault | BlackholeFault | ConnectionResetFault | DnsFault
)


# Proxies, phases and the run.


class ProxySpec(TypedDict):
    name: str
    protocol: Transport
    listen: str
    upstream: str


class ProxyFaults(TypedDict):
    proxy: str
    faults: list[Fault]


class PhaseSpec(TypedDict):
    name: str
    duration: NotRequired[str | None]
    proxies: list[ProxyFaults]


class RunDocument(TypedDict):
    schema_version: Literal[1]
    name: str
    proxies: list[ProxySpec]
    phases: list[PhaseSpec]


def normal(mean_ms: float, stddev_ms: float) -> NormalDistribution:
    return {"type": "normal", "mean_ms": mean_ms, "stddev_ms": stddev_ms}


def pareto(shape: float, scale_ms: float) -> ParetoDistribution:
    return {"type": "pareto", "shape": shape, "scale_ms": scale_ms}


def pareto_normal(
    pareto_shape: float, pareto_scale_ms: float, normal_mean_ms: float, normal_stddev_ms: float
) -> ParetoNormalDistribution:
    return {
        "type": "pareto-normal",
        "pareto_shape": pareto_shape,
        "pareto_scale_ms": pareto_scale_ms,
        "normal_mean_ms": normal_mean_ms,
        "normal_stddev_ms": normal_stddev_ms,
    }


def uniform(min_ms: float, max_ms: float) -> UniformDistribution:
    """Equal bounds give a constant delay."""
    return {"type": "uniform", "min_ms": min_ms, "max_ms": max_ms}


# `flow` defaults to "both": a fault whose direction is not stated degrades the whole link.


def latency(distribution: Distribution, *, flow: Flow = "both") -> LatencyFault:
    return {"type": "latency", "flow": flow, "distribution": distribution}


def jitter(
    min_delay_ms: float, max_delay_ms: float, probability: float, *, flow: Flow = "both"
) -> JitterFault:
    return {
        "type": "jitter",
        "flow": flow,
        "min_delay_ms": min_delay_ms,
        "max_delay_ms": max_delay_ms,
        "probability": probability,
    }


def bandwidth(bytes_per_second: int, *, flow: Flow = "both") -> BandwidthFault:
    return {"type": "bandwidth", "flow": flow, "bytes_per_second": bytes_per_second}


def blackhole(*, flow: Flow = "both") -> BlackholeFault:
    return {"type": "blackhole", "flow": flow}


def connection_reset(probability: float, *, flow: Flow = "both") -> ConnectionResetFault:
    return {"type": "connection-reset", "flow": flow, "probability": probability}


def dns(case: DnsCase, delay_ms: int | None = None) -> DnsFault:
    """A DNS fault for a UDP proxy; `delay_ms` is written only when given."""
    fault: DnsFault = {"type": "dns", "case": case}
    if delay_ms is not None:
        fault["delay_ms"] = delay_ms
    return fault


def tcp_proxy(name: str, upstream: str, listen: str = "127.0.0.1:0") -> ProxySpec:
    """A TCP proxy; the default listen address takes a free loopback port, which
    `engine.address(name)` reports once the engine has started."""
    return {"name": name, "protocol": "tcp", "listen": listen, "upstream": upstream}


def udp_proxy(name: str, upstream: str, listen: str = "127.0.0.1:0") -> ProxySpec:
    """A UDP proxy, listening like `tcp_proxy`."""
    return {"name": name, "protocol": "udp", "listen": listen, "upstream": upstream}


def proxy_faults(faults: Mapping[str, Sequence[Fault]]) -> list[ProxyFaults]:
    """Proxy name -> faults, as the list of entries that phases and `schedule_add_phase`
    take; entries keep the mapping's order and faults their own."""
    return [{"proxy": proxy, "faults": list(entry)} for proxy, entry in faults.items()]


def phase(
    name: str,
    duration: str | None = None,
    faults: Mapping[str, Sequence[Fault]] | None = None,
) -> PhaseSpec:
    """A phase with the faults of each proxy named in `faults` (none: a phase without faults).

    `duration` is text such as "30s", "1m 30s" or "250ms"; without one the phase lasts until
    the run is stopped, which only the last phase may.
    """
    entries = proxy_faults(faults or {})
    if duration is None:
        return {"name": name, "proxies": entries}
    return {"name": name, "duration": duration, "proxies": entries}


def document(name: str, proxies: Sequence[ProxySpec], phases: Sequence[PhaseSpec]) -> RunDocument:
    """The whole run document, ready for `ostrel.Engine`, `json.dumps` or `ostrel check`."""
    return {"schema_version": 1, "name": name, "proxies": list(proxies), "phases": list(phases)}
