"""What the demo shows after each phase: the clients' view next to the engine's counters."""

from __future__ import annotations

from typing import Any

from ._demo_clients import PhaseView
from ._display import difference
from ._format import size

JsonObject = dict[str, Any]

HISTOGRAM_MS = [1, 5, 20, 50, 100, 250, 500, 1000]


def percentile(ordered: list[float], share: float) -> float:
    index = min(len(ordered) - 1, max(0, round(share * len(ordered) + 0.5) - 1))
    return ordered[index]


def histogram_lines(rtts_ms: list[float], width: int = 30) -> list[str]:
    bounds = HISTOGRAM_MS + [float("inf")]
    counts = [0] * len(bounds)
    for value in rtts_ms:
        counts[next(i for i, bound in enumerate(bounds) if value < bound)] += 1
    most = max(counts) if rtts_ms else 0
    lines = []
    low = 0.0
    for bound, count in zip(bounds, counts):
        label = f"{low:g}-{bound:g} ms" if bound != float("inf") else f">={low:g} ms"
        low = bound
        if count:
            bar = "#" * max(1, round(count * width / most))
            lines.append(f"      {label:>12} {bar} {count}")
    return lines


def phase_report(view: PhaseView, ended: float, status: JsonObject) -> list[str]:
    """The lines shown for a phase that ended at `ended` with the engine's `status`."""
    lines = []
    if view.rtts_ms or view.timeouts or view.resets or view.errors:
        ordered = sorted(view.rtts_ms)
        if ordered:
            rtt = (
                f"round trip p50 {percentile(ordered, 0.5):.1f} ms,"
                f" p99 {percentile(ordered, 0.99):.1f} ms over {len(ordered)} probes"
            )
        else:
            rtt = "no round trip completed"
        lines.append(
            f"  tcp clients: {rtt}; {view.timeouts} timeouts, {view.resets} resets,"
            f" {view.errors} errors"
        )
        lines.extend(histogram_lines(ordered))
    elapsed = max(ended - view.began, 1e-3)
    lines.append(f"  tcp clients: throughput {size(view.bulk_bytes / elapsed)}/s")
    if view.answers:
        total = sum(view.answers.values())
        codes = ", ".join(f"{code} {count}" for code, count in sorted(view.answers.items()))
        lines.append(f"  dns clients: {total} queries: {codes}")

    def grown(group: str, key: str) -> int:
        return difference(status, view.status, group, key)

    effects = status["effects"]
    lines.append(
        f"  engine: tcp +{grown('tcp', 'opened')} opened, +{grown('tcp', 'failed')} failed;"
        f" udp +{grown('udp', 'started')} exchanges, +{grown('udp', 'failed')} failed;"
        f" latency +{grown('effects', 'latency_applications')},"
        f" jitter +{grown('effects', 'jitter_applications')},"
        f" blackholes +{grown('effects', 'blackhole_activations')},"
        f" resets +{grown('effects', 'connection_resets')},"
        f" dns +{grown('effects', 'dns_interventions')}"
        f" (average latency so far {effects['average_latency_ms']:.1f} ms)"
    )
    return lines


def faults_text(proxies: list[JsonObject]) -> str:
    """The faults of a phase's progress message, one clause per proxy."""
    if not proxies:
        return "no faults"
    return "; ".join(
        f"{entry['proxy']}: " + (", ".join(_fault_text(f) for f in entry["faults"]) or "no faults")
        for entry in proxies
    )


def _fault_text(fault: JsonObject) -> str:
    kind = fault["type"]
    if kind == "dns":
        return f"dns {fault['case']}"
    if kind == "latency":
        return f"latency {fault['distribution']['type']} {fault['flow']}"
    if kind == "bandwidth":
        return f"bandwidth {size(fault['bytes_per_second'])}/s {fault['flow']}"
    if "probability" in fault:
        return f"{kind} {fault['flow']} p={fault['probability']:g}"
    return f"{kind} {fault['flow']}"
