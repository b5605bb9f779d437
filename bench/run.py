"""Benchmark driver: direct, haproxy and ostrel side by side on loopback.

One C++ binary (bench/ostrel_bench.cpp) is both the load client and the upstreams; haproxy
(Debian's, mode tcp) is the reference; ostrel runs in its own Python process through `_ostrel`
(bench/engine_host.py), built as users get it from `pip install .`. Rounds interleave the
variants test by test, in a fresh random order each round; the table quotes medians over rounds.

    python bench/run.py [--quick] [--rounds N] [--out FILE]

Everything listens on and connects to 127.0.0.1 only.
"""

import argparse
import json
import os
import random
import resource
import runpy
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

ROOT = Path(__file__).resolve().parent.parent
TOOL = ROOT / "build" / "bench" / "ostrel_bench"
HOST = "127.0.0.1"
VARIANTS = ("direct", "haproxy", "ostrel")

LATENCY_MS = 50
CAPS = (1_000, 1_000_000, 10_000_000, 100_000_000)

# Bursts of datagrams from one client socket at a proxy whose upstream never answers: every
# datagram should become an exchange, up to at least BURST_TARGET_RATE datagrams a second.
BURST_COUNT = 10_000
BURST_BYTES = 40
BURST_INTERVAL_MS = 10
BURSTS = (50, 100, 200, 400, 500, 1000)
BURST_TARGET_RATE = 40_000
# New exchanges against the silent upstream: this many, no more than SILENT_WINDOW on their
# way at once (the echo test keeps 32 in flight); then all of them wait, which gives the
# engine's memory per pending exchange.
SILENT_COUNT = 10_000
SILENT_WINDOW = 32
# No more than the engine from before the receive loop took batches: 3.41 KiB, measured by
# this test on that engine (built from 402c8ce) and the batched one in turn, twice each; the
# batched one took 3.29 both times. Each figure held to 0.01 KiB over five runs. An earlier run
# of the old engine under other load gave 3.22 (bench/results/20261214-032516.json): the figure
# is the engine host's whole resident growth, and what else runs moves it.
PENDING_KIB_TARGET = 3.41

# Reads the kernel's drop counts of the engine's sockets, as the package does.
KERNEL = runpy.run_path(str(ROOT / "python" / "ostrel" / "_kernel.py"))


def free_port():
    # haproxy needs its ports written in its configuration; ostrel and the upstreams bind port 0.
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def tool(*args, timeout=300, pass_fds=()):
    out = subprocess.run(
        [str(TOOL), *map(str, args)], capture_output=True, text=True, timeout=timeout,
        pass_fds=pass_fds,
    )
    if out.returncode != 0:
        raise RuntimeError(f"ostrel_bench {' '.join(map(str, args))}: {out.stderr.strip()}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def loadavg():
    with open("/proc/loadavg") as f:
        return [float(x) for x in f.read().split()[:3]]


def wait_listening(port, limit=10.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((HOST, port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {HOST}:{port}")


class Upstream:
    def __init__(self):
        self.proc = subprocess.Popen(
            [str(TOOL), "upstream"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
        )
        self.ports = json.loads(self.proc.stdout.readline())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


class Haproxy:
    def __init__(self, upstream, workdir):
        self.ports = {k: free_port() for k in ("echo", "sink", "source", "request")}
        lines = [
            "global",
            "    nbthread 2",
            "    maxconn 8000",
            "defaults",
            "    mode tcp",
            "    timeout connect 10s",
            "    timeout client 1h",
            "    timeout server 1h",
        ]
        for name, port in self.ports.items():
            lines += [
                f"listen {name}",
                f"    bind {HOST}:{port}",
                f"    server up {HOST}:{upstream.ports[name]}",
            ]
        cfg = Path(workdir) / "haproxy.cfg"
        cfg.write_text("\n".join(lines) + "\n")
        self.proc = subprocess.Popen(
            ["haproxy", "-f", str(cfg), "-db"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE
        )
        for port in self.ports.values():
            wait_listening(port)

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


class Ostrel:
    """The engine in its own process; proxies named after what they lead to."""

    def __init__(self, upstream, python):
        up = upstream.ports

        def tcp(name, port):
            return {"name": name, "protocol": "tcp", "listen": f"{HOST}:0",
                    "upstream": f"{HOST}:{port}"}

        def udp(name):
            return {"name": name, "protocol": "udp", "listen": f"{HOST}:0",
                    "upstream": f"{HOST}:{up['udp_echo']}"}

        latency = {"type": "latency", "flow": "to-upstream",
                   "distribution": {"type": "uniform", "min_ms": LATENCY_MS,
                                    "max_ms": LATENCY_MS}}
        proxies = [tcp("echo", up["echo"]), tcp("sink", up["sink"]),
                   tcp("source", up["source"]), tcp("latency", up["echo"]),
                   tcp("capped", up["source"]), tcp("idle", up["echo"]),
                   tcp("request", up["request"]), udp("udp"), udp("dns")]
        phase = {"name": "bench", "proxies": [
            {"proxy": "latency", "faults": [latency]},
            {"proxy": "dns", "faults": [{"type": "dns", "case": "refused"}]},
        ]}
        doc = {"schema_version": 1, "name": "bench", "proxies": proxies, "phases": [phase]}
        self.proc = subprocess.Popen(
            [python, str(ROOT / "bench" / "engine_host.py"), json.dumps(doc)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd="/tmp",
        )
        endpoints = self.command(None)["endpoints"]
        names = [p["name"] for p in proxies]
        listen = endpoints["tcp"] + endpoints["udp"]
        self.ports = {n: int(a.rsplit(":", 1)[1]) for n, a in zip(names, listen)}

    def command(self, value):
        if value is not None:
            self.proc.stdin.write(json.dumps(value) + "\n")
            self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("the engine process ended")
        return json.loads(line)

    def set_faults(self, proxy, faults):
        return self.command({"op": "set_faults", "proxy": proxy, "faults": faults})

    def close(self):
        summary = self.command({"op": "shutdown"})
        self.proc.wait(timeout=30)
        return summary


class SilentUdp(Ostrel):
    """A fresh engine with one UDP proxy, "silent", whose upstream is a socket of this process
    that never answers: every datagram becomes an exchange that waits out its 10 s, until the
    engine shuts down and ends it "cancelled" (which still counts it as started)."""

    def __init__(self, python):
        self.upstream = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.upstream.bind((HOST, 0))
        proxy = {"name": "silent", "protocol": "udp", "listen": f"{HOST}:0",
                 "upstream": f"{HOST}:{self.upstream.getsockname()[1]}"}
        doc = {"schema_version": 1, "name": "bench-silent", "proxies": [proxy],
               "phases": [{"name": "bench", "proxies": []}]}
        self.proc = subprocess.Popen(
            [python, str(ROOT / "bench" / "engine_host.py"), json.dumps(doc)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd="/tmp",
        )
        self.port = int(self.command(None)["endpoints"]["udp"][0].rsplit(":", 1)[1])

    def started(self):
        return self.command({"op": "status"})["udp"]["started"]

    def settle(self, limit=5.0):
        """Exchanges started, once the count has stopped growing for 100 ms: the datagrams
        still queued at the listening socket when the client is done count too."""
        deadline = time.monotonic() + limit
        last = self.started()
        while time.monotonic() < deadline:
            time.sleep(0.1)
            now = self.started()
            if now == last:
                break
            last = now
        return last

    def kernel_drops(self):
        drops = KERNEL["drops_at"]({"silent": (HOST, self.port)}, self.proc.pid)
        return None if drops is None else drops["silent"]

    def close(self):
        try:
            return super().close()
        finally:
            self.upstream.close()


def measure_burst(python, burst):
    """BURST_COUNT datagrams in bursts of `burst` every BURST_INTERVAL_MS, from one socket, at
    a fresh engine; the exchanges it started, counted after shutdown."""
    engine = SilentUdp(python)
    try:
        sent = tool("udp-burst", HOST, engine.port, BURST_COUNT, BURST_BYTES, burst,
                    BURST_INTERVAL_MS)
        engine.settle()
        drops = engine.kernel_drops()
    finally:
        summary = engine.close()
    return {"burst": burst, "sent": sent["sent"], "per_second": sent["per_second"],
            "started": summary["status"]["udp"]["started"], "kernel_drops": drops}


def measure_silent(python):
    """New exchanges per second at a silent upstream, then the engine's memory per pending
    exchange with all of them waiting (VmRSS of a fresh engine, before and after)."""
    engine = SilentUdp(python)
    try:
        before = rss_kib(engine.proc.pid)
        fd = engine.upstream.fileno()
        rate = tool("udp-window", HOST, engine.port, SILENT_COUNT, SILENT_WINDOW, fd,
                    pass_fds=(fd,))
        pending = engine.settle()
        during = rss_kib(engine.proc.pid)
    finally:
        engine.close()
    return rate, {"exchanges": pending, "rss_before_kib": before, "rss_pending_kib": during,
                  "kib_per_exchange": (during - before) / pending if pending else None}


def measure_silent_direct():
    """The same load straight at a socket that nobody answers from: what client and kernel
    allow without a proxy."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sink:
        sink.bind((HOST, 0))
        fd = sink.fileno()
        return tool("udp-window", HOST, sink.getsockname()[1], SILENT_COUNT, SILENT_WINDOW, fd,
                    pass_fds=(fd,))


def hold(port, count):
    proc = subprocess.Popen(
        [str(TOOL), "hold", HOST, str(port), str(count)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
    )
    ready = json.loads(proc.stdout.readline())
    if "ready" not in ready:
        proc.kill()
        raise RuntimeError(f"hold: {ready}")
    return proc


def release(proc):
    proc.stdin.write("close\n")
    proc.stdin.flush()
    proc.wait(timeout=60)


def measure_idle_rss(engine, count):
    before = rss_kib(engine.proc.pid)
    proc = hold(engine.ports["echo"], count)
    time.sleep(0.5)
    during = rss_kib(engine.proc.pid)
    release(proc)
    return {"connections": count, "rss_before_kib": before, "rss_open_kib": during,
            "kib_per_connection": (during - before) / count}


def measure_fault_change(engine, count):
    """1,000 idle connections, then a connection-reset fault with probability 1 on both flows:
    the time from the set_faults call until the last client saw its reset."""
    proc = hold(engine.ports["idle"], count)
    time.sleep(0.2)
    proc.stdin.write("watch 5\n")
    proc.stdin.flush()
    time.sleep(0.1)
    change = engine.set_faults(
        "idle", [{"type": "connection-reset", "flow": "both", "probability": 1.0}]
    )
    seen = json.loads(proc.stdout.readline())
    release(proc)
    engine.set_faults("idle", [])
    return {"connections": count, "ended": seen["ended"], "resets": seen["resets"],
            "first_ms": (seen["first_ns"] - change["t0_ns"]) / 1e6,
            "last_ms": (seen["last_ns"] - change["t0_ns"]) / 1e6,
            "set_faults_ms": (change["t1_ns"] - change["t0_ns"]) / 1e6}


def median(values):
    return statistics.median(values) if values else None


@dataclass(frozen=True)
class Row:
    """One line of the results table: a figure measured for each variant that has samples under
    `{key}/{variant}`. A row with no ostrel samples in a results file is left out of its table,
    so any results file prints, older ones included."""

    label: str
    key: str
    unit: str = ""
    scale: float = 1.0
    digits: int = 0
    target: str = ""
    # (direct, haproxy, ostrel) -> whether the target is met; a value it needs may be None.
    check: Callable | None = None
    # haproxy and ostrel are shown as what they add to the direct figure.
    added: bool = False
    # From a variant's samples to its figure.
    value: Callable = median


def _fault_change_ms(runs):
    return median([x["last_ms"] for x in runs])


def _pending_kib(runs):
    return median([x["kib_per_exchange"] for x in runs])


def _burst_started(runs):
    return median([x["started"] for x in runs])


def _burst_row(burst):
    rate = burst * 1000 // BURST_INTERVAL_MS
    label = (f"UDP {BURST_COUNT:,} x {BURST_BYTES} B in bursts of {burst} per "
             f"{BURST_INTERVAL_MS} ms ({rate:,}/s), exchanges started")
    if rate > BURST_TARGET_RATE:
        return Row(label, f"udp_burst_{burst}", value=_burst_started)
    return Row(label, f"udp_burst_{burst}", target=f"all {BURST_COUNT:,}",
               check=lambda d, h, o: o >= BURST_COUNT, value=_burst_started)


def _idle_kib(runs):
    # The first measurement runs in a fresh engine process; later ones reuse heap that earlier
    # tests freed, and so read lower.
    return runs[0]["kib_per_connection"]


# Added latency is what a proxy adds to the direct round trip. The split request is written as
# two small writes to a server that answers only whole requests: a relay that holds back the
# second write waits out the upstream's delayed ACK (~40 ms).
ROWS = [
    Row("bulk client to server", "bulk_up", "GB/s", 1e-9, 2, ">= 1.0x haproxy",
        lambda d, h, o: o >= h),
    Row("bulk server to client", "bulk_down", "GB/s", 1e-9, 2, ">= 1.0x haproxy",
        lambda d, h, o: o >= h),
    *(Row(f"{label}, added {q}", f"{key}_{q}", "µs", 1.0, 1, target,
          lambda d, h, o, f=factor: (o - d) <= f * (h - d), added=True)
      for key, label in (("pingpong", "64 B ping-pong"),
                         ("split", "request as two writes (10 B + 10 B, 2 B reply)"))
      for q, target, factor in (("p50", "<= haproxy", 1.0), ("p99", "<= 1.5x haproxy", 1.5))),
    Row("rounds of that request over 20 ms", "split_stalls", target="<= haproxy",
        check=lambda d, h, o: o <= h),
    Row("connections/s (connect, 1-byte echo, close; 4 threads)", "connrate",
        target=">= 0.9x haproxy", check=lambda d, h, o: o >= 0.9 * h),
    Row("UDP echo exchanges/s", "udp", target=">= 20,000", check=lambda d, h, o: o >= 20000),
    Row("UDP new exchanges/s, silent upstream", "udp_silent"),
    Row("DNS refused answers/s", "dns", target=">= 50,000", check=lambda d, h, o: o >= 50000),
    *(_burst_row(burst) for burst in BURSTS),
    Row(f"{LATENCY_MS} ms uniform latency, error p50", "latency_err_p50", "ms", digits=2),
    Row(f"{LATENCY_MS} ms uniform latency, error p99", "latency_err_p99", "ms", digits=2,
        target="<= 2 ms", check=lambda d, h, o: abs(o) <= 2.0),
    *(Row(f"bandwidth cap {cap:,} B/s, measured/cap", f"bandwidth_{cap}", digits=3,
          target="within 3 %", check=lambda d, h, o: abs(o - 1) <= 0.03) for cap in CAPS),
    Row("RSS per idle proxied connection", "idle_rss", "KiB", digits=1, target="<= 40 KiB",
        check=lambda d, h, o: o <= 40, value=_idle_kib),
    Row(f"memory per pending UDP exchange ({SILENT_COUNT:,} at a silent upstream)",
        "pending_rss", "KiB", digits=2, target=f"<= {PENDING_KIB_TARGET} KiB",
        check=lambda d, h, o: o <= PENDING_KIB_TARGET, value=_pending_kib),
    Row("live fault change reaching 1,000 idle connections", "fault_change", "ms", digits=1,
        target="<= 100 ms", check=lambda d, h, o: o <= 100, value=_fault_change_ms),
]


def table(results, rows=ROWS):
    """The rows of `results` that have ostrel samples, as the JSON objects run.py stores under
    "table": the figures per variant (for an added row, haproxy and ostrel as what they add to
    direct), ostrel's ratios to the others, the target and whether it was met (None when
    there is no target or a figure it needs is missing)."""
    samples = results["samples"]
    out = []
    for row in rows:
        d, h, o = (row.value(samples[f"{row.key}/{v}"]) if samples.get(f"{row.key}/{v}")
                   else None for v in VARIANTS)
        if o is None:
            continue
        met = None
        if row.check is not None:
            try:
                met = bool(row.check(d, h, o))
            except TypeError:
                met = None
        ratio = lambda a, b: None if row.added or a is None or not b else a / b  # noqa: E731
        shown = lambda x: None if x is None else x * row.scale  # noqa: E731
        if row.added and d is not None:
            h = None if h is None else h - d
            o = o - d
        out.append({"test": row.label, "unit": row.unit, "digits": row.digits,
                    "added": row.added, "direct": shown(d), "haproxy": shown(h),
                    "ostrel": shown(o), "ostrel/direct": ratio(o, d),
                    "ostrel/haproxy": ratio(o, h), "target": row.target, "met": met})
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a short smoke run")
    parser.add_argument("--rounds", type=int, default=None)
    parser.add_argument("--python", default=sys.executable,
                        help="the interpreter that has _ostrel installed")
    parser.add_argument("--out", default=None)
    parser.add_argument("--only", default=None,
                        help="comma-separated tests: bulk,pingpong,split,connrate,udp,dns,"
                             "silent,burst,accuracy,change,rss")
    args = parser.parse_args()
    quick = args.quick
    rounds = args.rounds or (2 if quick else 5)
    bulk = (256 << 20) if quick else (2 << 30)
    pings = 5000 if quick else 20000
    # Connections of the split-request test, three rounds each. Under a second per variant
    # when nothing stalls; a relay that stalls a round in three takes ~45 ms per connection.
    split_conns = 200 if quick else 400
    split_rounds = 3
    conn_secs = 1.0 if quick else 2.0
    # The connection rate swings most with what the neighbours do at the moment (single
    # passes range from 0.77x to 1.05x of haproxy within one run): each round measures it in
    # several passes, each in a fresh order, so a burst of load weighs on every variant alike.
    conn_passes = 1 if quick else 3
    udp_secs = 1.0 if quick else 2.0
    latency_samples = 60 if quick else 200
    only = set(args.only.split(",")) if args.only else None

    def wanted(name):
        return only is None or name in only

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    # Each idle proxied connection costs the engine two descriptors.
    idle_count = min(1000 if quick else 10_000, (hard - 256) // 2)

    results = {"rounds": rounds, "connrate_passes": conn_passes, "quick": quick,
               "load_before": loadavg(),
               "started": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
               "samples": {}}
    samples = results["samples"]

    def add(key, value):
        samples.setdefault(key, []).append(value)

    errors = results.setdefault("errors", [])

    def attempt(name, fn):
        # One failed measurement is reported and leaves the rest of the run going.
        try:
            fn()
        except Exception as exc:  # noqa: BLE001
            errors.append(f"{name}: {exc}")
            print(f"  {name} failed: {exc}", file=sys.stderr)

    workdir = tempfile.mkdtemp(prefix="ostrel-bench-")
    upstream = Upstream()
    haproxy = Haproxy(upstream, workdir)
    engine = Ostrel(upstream, args.python)
    ports = {"direct": upstream.ports, "haproxy": haproxy.ports, "ostrel": engine.ports}
    try:
        for r in range(rounds):
            order = list(VARIANTS)
            random.shuffle(order)
            print(f"round {r + 1}/{rounds} ({', '.join(order)}), load {loadavg()[0]:.2f}",
                  file=sys.stderr)
            if wanted("rss") and r == 0:
                # First, before any other test has grown the engine's heap.
                attempt("idle rss", lambda: add("idle_rss/ostrel",
                                                measure_idle_rss(engine, idle_count)))
            for v in order if wanted("bulk") else ():
                attempt(f"bulk up {v}", lambda: add(f"bulk_up/{v}", tool(
                    "bulk-up", HOST, ports[v]["sink"], bulk)["bytes_per_second"]))
            for v in order if wanted("bulk") else ():
                attempt(f"bulk down {v}", lambda: add(f"bulk_down/{v}", tool(
                    "bulk-down", HOST, ports[v]["source"], bulk)["bytes_per_second"]))
            for v in order if wanted("pingpong") else ():
                def pingpong():
                    p = tool("pingpong", HOST, ports[v]["echo"], pings, 64)
                    add(f"pingpong_p50/{v}", p["p50_us"])
                    add(f"pingpong_p99/{v}", p["p99_us"])
                attempt(f"pingpong {v}", pingpong)
            for v in order if wanted("split") else ():
                def split():
                    p = tool("split", HOST, ports[v]["request"], split_conns, split_rounds)
                    add(f"split_p50/{v}", p["p50_us"])
                    add(f"split_p99/{v}", p["p99_us"])
                    add(f"split_max/{v}", p["max_us"])
                    add(f"split_stalls/{v}", p["stalls"])
                    results["split_rounds_per_pass"] = p["rounds"]
                attempt(f"split {v}", split)
            for _ in range(conn_passes) if wanted("connrate") else ():
                for v in random.sample(order, len(order)):
                    attempt(f"connrate {v}", lambda: add(f"connrate/{v}", tool(
                        "connrate", HOST, ports[v]["echo"], conn_secs, 4)["per_second"]))
            if wanted("udp"):
                udp_targets = [("direct", upstream.ports["udp_echo"]),
                               ("ostrel", engine.ports["udp"])]
                for v, port in random.sample(udp_targets, 2):
                    attempt(f"udp {v}", lambda: add(f"udp/{v}", tool(
                        "udp", HOST, port, udp_secs, 32)["per_second"]))
            if wanted("udp") or wanted("dns"):
                attempt("dns", lambda: add("dns/ostrel", tool(
                    "udp", HOST, engine.ports["dns"], udp_secs, 32, "dns")["per_second"]))
            if wanted("silent"):
                def silent():
                    rate, memory = measure_silent(args.python)
                    add("udp_silent/ostrel", rate["per_second"])
                    add("pending_rss/ostrel", memory)
                attempt("silent ostrel", silent)
                attempt("silent direct", lambda: add("udp_silent/direct",
                                                     measure_silent_direct()["per_second"]))
            for burst in BURSTS if wanted("burst") else ():
                attempt(f"burst {burst}", lambda: add(f"udp_burst_{burst}/ostrel",
                                                      measure_burst(args.python, burst)))
            if wanted("accuracy"):
                def latency():
                    lat = tool("latency", HOST, engine.ports["latency"], latency_samples, 4,
                               LATENCY_MS)
                    add("latency_err_p50/ostrel", lat["error_p50_ms"])
                    add("latency_err_p99/ostrel", lat["error_p99_ms"])
                attempt("latency", latency)
                for cap in CAPS:
                    def capped():
                        engine.set_faults("capped", [{"type": "bandwidth", "flow": "to-client",
                                                      "bytes_per_second": cap}])
                        # About five seconds of data at the cap, but no more than 64 MiB.
                        size = min(cap * (3 if quick else 5), 64 << 20)
                        got = tool("bulk-down", HOST, engine.ports["capped"], size, timeout=120)
                        add(f"bandwidth_{cap}/ostrel", got["steady_bytes_per_second"] / cap)
                    attempt(f"bandwidth {cap}", capped)
                engine.set_faults("capped", [])
            if wanted("change"):
                attempt("fault change", lambda: add("fault_change/ostrel",
                                                    measure_fault_change(engine, 1000)))
            if wanted("rss") and r == rounds - 1 and rounds > 1:
                attempt("idle rss", lambda: add("idle_rss/ostrel",
                                                measure_idle_rss(engine, idle_count)))
    finally:
        results["load_after"] = loadavg()
        summary = engine.close()
        haproxy.close()
        upstream.close()
    results["engine_summary_tcp"] = summary.get("status", {}).get("tcp")
    report(results)
    out = Path(args.out) if args.out else (
        ROOT / "bench" / "results" / time.strftime("%Y%m%d-%H%M%S.json", time.gmtime()))
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(json.dumps(results, indent=1) + "\n")
    print(f"results: {out}")


def report(results):
    s = results["samples"]
    med = {}
    for key, values in s.items():
        if values and isinstance(values[0], dict):
            continue
        med[key] = median(values)
    for key, added in (("pingpong", "ping_added"), ("split", "split_added")):
        for q in ("p50", "p99"):
            d, h, o = (med.get(f"{key}_{q}/{v}") for v in VARIANTS)
            if None not in (d, h, o):
                med[f"{added}_{q}/haproxy"] = h - d
                med[f"{added}_{q}/ostrel"] = o - d
    results["medians"] = med
    results["table"] = table(results)

    def fmt(row, variant):
        x = row[variant]
        if x is None:
            return "-"
        sign = "+" if row["added"] and variant != "direct" else ""
        return f"{sign}{x:,.{row['digits']}f}"

    def ratio(x):
        return "-" if x is None else f"{x:.2f}x"

    rows = [(r["test"], r["unit"], fmt(r, "direct"), fmt(r, "haproxy"), fmt(r, "ostrel"),
             ratio(r["ostrel/direct"]), ratio(r["ostrel/haproxy"]), r["target"],
             {True: "yes", False: "NO", None: ""}[r["met"]]) for r in results["table"]]
    print()
    passes = results.get("connrate_passes", 1)
    print(f"rounds: {results['rounds']} (medians; connections/s over {passes} passes per "
          f"round); load average before "
          f"{results['load_before']}, after {results['load_after']}")
    head = ("test", "unit", "direct", "haproxy", "ostrel", "/direct", "/haproxy", "target", "met")
    widths = [max(len(str(x[i])) for x in rows + [head]) for i in range(len(head))]
    line = lambda r: "  ".join(str(c).ljust(w) for c, w in zip(r, widths))  # noqa: E731
    print(line(head))
    for r in rows:
        print(line(r))
    if any(s.get(f"split_stalls/{v}") for v in VARIANTS):
        per = results.get("split_rounds_per_pass")
        print(f"split request rounds over 20 ms, pass by pass (of {per} rounds each): "
              + ", ".join(f"{v} {s.get(f'split_stalls/{v}', [])}" for v in VARIANTS)
              + "; worst round: "
              + ", ".join(f"{v} {max(s[f'split_max/{v}']) / 1000:.1f} ms" for v in VARIANTS
                          if s.get(f"split_max/{v}")))
    # The judgement above compares medians; the passes show how far one pass's neighbours
    # and order carry the connection rate (both lists stay paired only if no pass failed).
    h, o = s.get("connrate/haproxy"), s.get("connrate/ostrel")
    if h and o and len(h) == len(o) and all(h):
        ratios = [b / a for a, b in zip(h, o)]
        print("connections/s, ostrel/haproxy pass by pass: "
              + " ".join(f"{r:.2f}x" for r in ratios) + f" (median {median(ratios):.2f}x)")
    if s.get("fault_change/ostrel"):
        runs = s["fault_change/ostrel"]
        last = median([x["last_ms"] for x in runs])
        print(f"live fault change -> every one of {runs[0]['connections']} idle connections "
              f"reset: median {last:.1f} ms, measured from the set_faults call until the last "
              f"client read its reset; resets seen {[x['resets'] for x in runs]}")
    bursts = [x for b in BURSTS for x in s.get(f"udp_burst_{b}/ostrel", [])]
    if bursts:
        print(f"UDP bursts at a silent upstream, {BURST_COUNT:,} datagrams of {BURST_BYTES} B "
              f"from one socket, a burst every {BURST_INTERVAL_MS} ms, run by run:")
        print("  burst  sent/s   exchanges started  kernel drops at the listening socket")
        for x in bursts:
            drops = "-" if x["kernel_drops"] is None else f"{x['kernel_drops']:,}"
            print(f"  {x['burst']:<5}  {x['per_second']:<7,.0f}  {x['started']:<17,}  {drops}")
    if s.get("pending_rss/ostrel"):
        runs = s["pending_rss/ostrel"]
        print(f"memory per pending UDP exchange, {runs[0]['exchanges']:,} waiting (VmRSS of a "
              "fresh engine before/after), run by run: "
              + ", ".join(f"{x['kib_per_exchange']:.2f}" for x in runs) + " KiB")
    if s.get("idle_rss/ostrel"):
        runs = s["idle_rss/ostrel"]
        per = _idle_kib(runs)
        later = ", ".join(f"{x['kib_per_connection']:.1f}" for x in runs[1:])
        print(f"RSS per idle proxied connection: {per:.1f} KiB with {runs[0]['connections']} "
              f"open in a fresh engine (VmRSS before/after opening them"
              f"{'; later in the run: ' + later + ' KiB' if later else ''})")


if __name__ == "__main__":
    main()
