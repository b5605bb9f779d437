"""Formatting of sizes and faults that reports, failure sections and the command line share;
it imports nothing of the package, so any module may use it."""

from __future__ import annotations

from typing import Any


def size(count: float) -> str:
    if count < 1024:
        return f"{count:.0f} B"
    if count < 1024 * 1024:
        return f"{count / 1024:.1f} KiB"
    return f"{count / (1024 * 1024):.1f} MiB"


def fault_text(fault: dict[str, Any]) -> str:
    """The type, then every field: "latency to-client normal mean_ms=120 stddev_ms=15"."""
    parts = [str(fault.get("type"))]
    for key, value in fault.items():
        if key == "type" or value is None:
            continue
        if isinstance(value, dict):
            parts.append(str(value.get("type", key)))
            parts += [f"{k}={v}" for k, v in value.items() if k != "type"]
        elif key in ("flow", "case"):
            parts.append(str(value))
        else:
            parts.append(f"{key}={value}")
    return " ".join(parts)
