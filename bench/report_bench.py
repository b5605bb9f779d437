"""How long `ostrel report` takes for a large run: synthesises the records file and the phases
file of a run of 100,000 connections and exchanges over ten phases, then times reading them
and writing the HTML report. Not part of the test suite.

    build/pkg-venv/bin/python bench/report_bench.py [--records N] [--keep DIR]
"""

from __future__ import annotations

import argparse
import json
import os
import random
import tempfile
import time
import uuid
from datetime import datetime, timedelta, timezone
from typing import Any

from ostrel import report

START = datetime(2026, 3, 1, 10, 0, 0, tzinfo=timezone.utc)
PHASES = [("baseline", {}), ("latency", {"latency": 120.0}), ("reset", {"reset": 0.3}),
          ("blackhole", {"blackhole": 1.0}), ("recovery", {})] * 2


def stamp(at: datetime) -> str:
    return at.strftime("%Y-%m-%dT%H:%M:%S.") + f"{at.microsecond:06d}Z"


def synthesise(count: int, seconds: float, rng: random.Random) -> tuple[list[Any], list[Any]]:
    """`count` records spread evenly over `seconds`, shaped by the phase they open in."""
    phase_length = seconds / len(PHASES)
    phases = []
    for index, (name, _) in enumerate(PHASES):
        phases.append(report.phase_line({
            "run_name": "bench", "phase_name": name, "phase_index": index + 1,
            "phase_count": len(PHASES), "phase_duration_ms": int(phase_length * 1000),
            "phase_started_at": stamp(START + timedelta(seconds=index * phase_length)),
            "proxies": [],
        }))
    phases.append(report.run_line("bench", stamp(START), stamp(START + timedelta(seconds=seconds)),
                                  "completed"))
    records = []
    for n in range(count):
        opened = n * seconds / count
        _, effect = PHASES[min(int(opened / phase_length), len(PHASES) - 1)]
        delay = effect.get("latency", 0.0) * rng.uniform(0.8, 1.2)
        took = rng.uniform(0.0005, 0.004) + delay / 1000
        outcome, failure, resets, holes = "completed", None, 0, 0
        if rng.random() < effect.get("reset", 0.0):
            outcome, resets = "fault-reset", 1
        if effect.get("blackhole"):
            outcome, holes = "transfer-failed", 1
            failure = {"stage": "transfer", "category": "timed-out", "message": "timed out"}
            took = 1.0
        faults = {
            "latency": {"applications": 1 if delay else 0, "total_delay_ms": delay},
            "jitter": {"applications": 0, "total_delay_ms": 0.0},
            "bandwidth_bytes_limited": 0, "blackhole_activations": holes,
            "connection_resets": resets, "dns_interventions": 0,
        }
        if n % 4:
            records.append({"type": "tcp-stream", "stream": {
                "stream_id": str(uuid.UUID(int=rng.getrandbits(128), version=4)),
                "proxy": f"db{n % 3}", "peer": f"127.0.0.1:{40000 + n % 20000}",
                "upstream": "127.0.0.1:5432",
                "opened_at": stamp(START + timedelta(seconds=opened)),
                "closed_at": stamp(START + timedelta(seconds=opened + took)),
                "bytes_to_upstream": 64, "bytes_to_client": 512, "faults": faults,
                "outcome": outcome, "failure": failure}})
        else:
            records.append({"type": "udp-exchange", "exchange": {
                "exchange_id": str(uuid.UUID(int=rng.getrandbits(128), version=4)),
                "proxy": "resolver", "peer": f"127.0.0.1:{30000 + n % 20000}",
                "upstream": "127.0.0.1:53",
                "started_at": stamp(START + timedelta(seconds=opened)),
                "completed_at": stamp(START + timedelta(seconds=opened + took)),
                "request_bytes": 29, "response_bytes": 45, "faults": faults,
                "outcome": "completed", "failure": None}})
    return records, phases


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--records", type=int, default=100_000)
    parser.add_argument("--seconds", type=float, default=600.0)
    parser.add_argument("--keep", metavar="DIR", help="leave the files in DIR")
    args = parser.parse_args()
    folder = args.keep or tempfile.mkdtemp(prefix="ostrel-report-bench-")
    os.makedirs(folder, exist_ok=True)
    records, phases = synthesise(args.records, args.seconds, random.Random(7))
    records_path = os.path.join(folder, "records.jsonl")
    with open(records_path, "w", encoding="utf-8") as f:
        f.writelines(json.dumps(r, separators=(",", ":")) + "\n" for r in records)
    with open(report.phases_path(records_path), "w", encoding="utf-8") as f:
        f.writelines(json.dumps(p, separators=(",", ":")) + "\n" for p in phases)
    html_path = os.path.join(folder, "report.html")
    began = time.perf_counter()
    log = report.read_files([records_path, report.phases_path(records_path)])
    read = time.perf_counter()
    report.write(html_path, log)
    done = time.perf_counter()
    size = os.path.getsize(html_path)
    print(f"{args.records:,} records: read {read - began:.2f} s, written {done - read:.2f} s,"
          f" total {done - began:.2f} s; {size / 1e6:.1f} MB at {html_path}")


if __name__ == "__main__":
    main()
