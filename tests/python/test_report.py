"""The HTML run report: what it counts, what the engines keep for it, the command line and
the plugin that write it, and the page as a real browser renders it."""

import asyncio
import json
import re
import shutil
import signal
import socket
import subprocess
import sys
from datetime import datetime, timezone

import pytest

import ostrel
from ostrel import faults, report
from netutil import WAIT, EchoServer, compact, tcp_proxy

pytest_plugins = ["pytester"]

BASE = "2026-03-01T10:00:"


def at(seconds):
    """An engine timestamp `seconds` (under a minute) after BASE, with microseconds."""
    return f"{BASE}{seconds:09.6f}Z"


def tcp(opened, closed, proxy="db", outcome="completed", category=None, up=10, down=20,
        latency=(0, 0.0), resets=0):
    return {"type": "tcp-stream", "stream": {
        "stream_id": f"s-{opened}-{proxy}", "proxy": proxy, "peer": "127.0.0.1:5000",
        "upstream": "127.0.0.1:6000", "opened_at": at(opened),
        "closed_at": None if closed is None else at(closed),
        "bytes_to_upstream": up, "bytes_to_client": down,
        "faults": {"latency": {"applications": latency[0], "total_delay_ms": latency[1]},
                   "jitter": {"applications": 0, "total_delay_ms": 0.0},
                   "bandwidth_bytes_limited": 0, "blackhole_activations": 0,
                   "connection_resets": resets, "dns_interventions": 0},
        "outcome": outcome,
        "failure": None if category is None else
        {"stage": "connect", "category": category, "message": "m"}}}


def udp(started, completed, dns=0, outcome="completed"):
    return {"type": "udp-exchange", "exchange": {
        "exchange_id": f"e-{started}", "proxy": "resolver", "peer": "127.0.0.1:5001",
        "upstream": "127.0.0.1:53", "started_at": at(started), "completed_at": at(completed),
        "request_bytes": 29, "response_bytes": 45,
        "faults": {"latency": {"applications": 0, "total_delay_ms": 0.0},
                   "jitter": {"applications": 0, "total_delay_ms": 0.0},
                   "bandwidth_bytes_limited": 0, "blackhole_activations": 0,
                   "connection_resets": 0, "dns_interventions": dns},
        "outcome": outcome, "failure": None}}


def progress(index, name, started, duration_ms=10_000, count=2):
    return {"run_name": "r", "phase_name": name, "phase_index": index, "phase_count": count,
            "phase_duration_ms": duration_ms, "phase_started_at": at(started),
            "proxies": [{"proxy": "db", "faults": [{"type": "blackhole", "flow": "both"}]}]}


def page_data(text, name):
    """A JSON block the page embeds: records-data, timeline-data or durations-data."""
    found = re.search(rf'<script type="application/json" id={name}>(.*?)</script>', text, re.S)
    assert found, name
    return json.loads(found.group(1).replace("<\\/", "</"))


def marks_and_phases(text):
    """What the timeline figure holds: the mark points and the phase bands."""
    figure = page_data(text, "timeline-data")
    marks = sum(len(t["x"]) for t in figure["data"] if t.get("meta") == "marks")
    bands = [s for s in figure["layout"].get("shapes", []) if s.get("name") == "phase"]
    return marks, len(bands)


# Counting.


@pytest.mark.parametrize("text, minute, seconds", [
    ("2025-03-01T10:15:30Z", (2025, 3, 1, 10, 15), 30.0),
    ("2025-03-01T10:15:30.250Z", (2025, 3, 1, 10, 15), 30.25),
    ("2025-03-01T10:15:30.000250Z", (2025, 3, 1, 10, 15), 30.00025),
    ("2025-03-01T10:15:30.123456789Z", (2025, 3, 1, 10, 15), 30.123456789),
    ("2024-02-29T23:59:59.999999Z", (2024, 2, 29, 23, 59), 59.999999),
])
def test_timestamps_are_read_to_the_microsecond(text, minute, seconds):
    base = datetime(*minute, tzinfo=timezone.utc).timestamp()
    assert report.instant(text) - base == pytest.approx(seconds, abs=1e-6)


def test_each_record_counts_in_the_phase_it_opened_in_with_its_proxy():
    log = report.RunLog(
        records=[
            tcp(1, 2),  # before the first phase
            tcp(11, 12, up=5, down=7, latency=(2, 300.0)),
            tcp(12, None, outcome="active"),
            tcp(15, 16, outcome="upstream-connect-failed", category="connection-refused"),
            tcp(19.5, 25, outcome="fault-reset", resets=1),  # opened in 1, closed in 2
            tcp(21, 22, category="timed-out", outcome="transfer-failed"),
            tcp(22, 23, proxy="cache"),
            udp(23, 23.01, dns=1),
        ],
        phases=[progress(2, "outage", 20), progress(1, "slow", 10)],  # in any order
        ended_at=at(30),
        proxies=["resolver", "idle"],
    )
    a = report.analyse(log)
    assert [(b.index, b.name, b.start - a.start, b.end - a.start) for b in a.bands] == [
        (0, "outside the phases", 0.0, 29.0), (1, "slow", 9.0, 19.0), (2, "outage", 19.0, 29.0)]
    assert sorted((k, s.transports) for k, s in a.stats.items()) == [
        ((0, "db"), 1), ((1, "db"), 4), ((2, "cache"), 1), ((2, "db"), 1), ((2, "resolver"), 1)]
    slow = a.stats[(1, "db")]
    assert slow.outcomes == {"completed": 1, "active": 1, "upstream-connect-failed": 1,
                             "fault-reset": 1}
    assert slow.failures == {"connection-refused": 1}
    assert (slow.bytes_up, slow.bytes_down) == (5 + 10 + 10 + 10, 7 + 20 + 20 + 20)
    assert (slow.latency, slow.latency_ms, slow.resets) == (2, 300.0, 1)
    # The open connection has no duration yet.
    assert sorted(slow.durations) == pytest.approx([1000.0, 1000.0, 5500.0])
    assert a.stats[(2, "db")].failures == {"timed-out": 1}
    assert a.stats[(2, "resolver")].dns == 1
    # The document's order first, also for a proxy nothing went through, then as seen.
    assert a.proxies == ["resolver", "idle", "db", "cache"]
    assert a.notes == []


@pytest.mark.parametrize("phases, ended_at, bands", [
    # The last phase ends with the run, else after its duration, else with the last record.
    ([progress(1, "a", 10, duration_ms=3000)], at(40), [(10, 40)]),
    ([progress(1, "a", 10, duration_ms=3000)], None, [(10, 13)]),
    ([progress(1, "a", 10, duration_ms=None)], None, [(10, 31)]),
    ([], None, []),
])
def test_phase_bands_end_where_the_run_says(phases, ended_at, bands):
    a = report.analyse(report.RunLog(records=[tcp(30, 31)], phases=phases, ended_at=ended_at))
    base = report.instant(at(0))
    assert [(round(b.start - base), round(b.end - base)) for b in a.bands[1:]] == bands
    assert ("No phase boundaries were recorded" in " ".join(a.notes)) == (not phases)


def test_past_the_limit_the_timeline_samples_keeping_every_unusual_outcome_and_says_so():
    records = [tcp(i / 100, i / 100 + 0.005) for i in range(1000)]
    records[500] = tcp(5.0, 5.1, outcome="fault-reset")
    records[900] = tcp(9.0, 9.1, outcome="transfer-failed", category="timed-out")
    a = report.analyse(report.RunLog(records=records), mark_limit=100)
    assert len(a.shown) == 100
    assert {m.body["outcome"] for m in a.shown} == {"completed", "fault-reset",
                                                     "transfer-failed"}
    assert [m.opened for m in a.shown] == sorted(m.opened for m in a.shown)
    # Evenly over the run: the sample reaches from the start to the end.
    assert a.shown[0].opened - a.start < 0.2 and a.end - a.shown[-1].opened < 0.5
    assert sum(s.transports for s in a.stats.values()) == 1000
    assert "a sample of 100 of the 1,000" in " ".join(a.notes)
    text = report.render(report.RunLog(records=records), mark_limit=100)
    assert marks_and_phases(text) == (100, 0)
    # The legend counts what the sample leaves out too.
    legend = [t["name"] for t in page_data(text, "timeline-data")["data"] if t["meta"] == "marks"]
    assert legend == ["completed (998)", "fault-reset (1)", "transfer-failed (1)"]


def test_files_mix_records_phases_and_run_lines_and_a_bad_line_is_named(tmp_path):
    good = tmp_path / "run.jsonl"
    lines = [tcp(11, 12), {"type": "status", "status": {}}, report.phase_line(progress(1, "a", 10)),
             report.run_line("named", at(10), at(20), "completed", ["db", "idle"])]
    good.write_text("\n".join(compact(line) for line in lines) + "\n\n")
    log = report.read_files([good])
    assert (len(log.records), len(log.phases), log.run_name, log.ended_at, log.proxies) == (
        1, 1, "named", at(20), ["db", "idle"])
    timeline = page_data(report.render(log), "timeline-data")
    assert timeline["layout"]["yaxis"]["ticktext"] == ["db", "idle"]
    bad = tmp_path / "bad.jsonl"
    bad.write_text(compact(tcp(1, 2)) + "\n{not json\n")
    with pytest.raises(ValueError, match=rf"^{re.escape(str(bad))}:2: not JSON"):
        report.read_files([bad])


def test_the_page_escapes_what_the_records_say_and_keeps_every_shown_record():
    hostile = tcp(1, 2, proxy="<img src=x onerror=alert(1)></script>")
    text = report.render(report.RunLog(records=[hostile], phases=[progress(1, "</script>", 0)]))
    # Data sits in JSON blocks that no "</script>" inside can end; the markup holds it escaped.
    assert page_data(text, "records-data") == [hostile]
    markup = re.sub(r'<script type="application/json".*?</script>', "", text, flags=re.S)
    assert "<img src=x" not in markup and "&lt;img src=x" in markup
    assert '<script src' not in text and '<link' not in text


# What the engines keep for a report.


def ping(address):
    with socket.create_connection(address, timeout=WAIT) as client:
        client.sendall(b"ping")
        assert client.recv(4) == b"ping"


def run_document(upstream):
    return faults.document(
        "kept",
        [faults.tcp_proxy("db", upstream, listen="127.0.0.1:0")],
        [faults.phase("first", "150ms"),
         faults.phase("slow", "150ms", {"db": [faults.latency(faults.uniform(5, 5),
                                                               flow="to-client")]})],
    )


def test_the_sync_engine_reports_everything_it_saw_and_still_hands_each_record_out_once(
        tmp_path):
    with EchoServer() as echo, ostrel.SyncEngine(run_document(echo.address)) as engine:
        ping(engine.address("db"))
        ping(engine.address("db"))
        first = engine.next_record(timeout=WAIT)
        engine.run(timeout=WAIT)
        ping(engine.address("db"))
        held = socket.create_connection(engine.address("db"), timeout=WAIT)
        engine.read_ahead()
        engine.report(tmp_path / "live.html")
        held.close()
        rest = []
        while len(rest) < 3:
            rest.append(engine.next_record(timeout=WAIT))
        # The progress the report read ahead is still the caller's.
        phases = [engine.next_progress(timeout=WAIT)["phase_name"] for _ in range(2)]
    assert phases == ["first", "slow"]
    ids = [r["stream"]["stream_id"] for r in [first, *rest]]
    assert len(set(ids)) == 4
    live = (tmp_path / "live.html").read_text()
    shown = page_data(live, "records-data")
    assert sorted(r["stream"]["outcome"] for r in shown) == [
        "active", "completed", "completed", "completed"]
    assert marks_and_phases(live) == (4, 2)


def test_faults_set_by_hand_and_phases_of_the_live_schedule_are_bands(tmp_path):
    blackhole = faults.blackhole(flow="to-client")
    with EchoServer() as echo, ostrel.SyncEngine(run_document(echo.address)) as engine:
        ping(engine.address("db"))
        with engine.inject("db", faults.latency(faults.uniform(1, 1), flow="to-client")):
            ping(engine.address("db"))
        engine.begin_schedule()
        phase = engine.schedule_add_phase("live", None, [{"proxy": "db", "faults": [blackhole]}])
        engine.schedule_start_phase(phase["id"])
        socket.create_connection(engine.address("db"), timeout=WAIT).close()
        engine.schedule_stop_phase(phase["id"])
        engine.end_schedule()
        ping(engine.address("db"))
        for _ in range(4):
            engine.next_record(timeout=WAIT)
        engine.report(tmp_path / "bands.html")
    text = (tmp_path / "bands.html").read_text()
    assert marks_and_phases(text) == (4, 2)
    assert "1. db: latency" in text and "2. live" in text
    # Each connection counts in the band it opened in.
    rows = re.findall(r"<tr[^>]*><td>([^<]*)</td><td>db \(tcp\)</td><td>(\d+)</td>", text)
    assert rows == [("outside the phases", "2"), ("1. db: latency", "1"), ("2. live", "1")]


async def test_past_its_bound_the_engine_keeps_the_newest_records_and_the_page_says_so(
        tmp_path, monkeypatch):
    monkeypatch.setattr(ostrel._engine, "REPORT_RECORDS", 2)
    async with EchoServer() as echo, ostrel.Engine(run_document(echo.address)) as engine:
        for _ in range(3):
            await asyncio.to_thread(ping, engine.address("db"))
            await engine.next_record(timeout=WAIT)
        await engine.report(tmp_path / "bounded.html")
    text = (tmp_path / "bounded.html").read_text()
    assert marks_and_phases(text) == (2, 0)
    assert "This engine saw 3 records and keeps the newest 2" in text


def test_an_engine_that_never_started_writes_an_empty_report_dated_now(tmp_path):
    ostrel.SyncEngine(run_document("127.0.0.1:1")).report(tmp_path / "empty.html")
    text = (tmp_path / "empty.html").read_text()
    assert marks_and_phases(text) == (0, 0)
    assert f"{datetime.now(timezone.utc):%Y-%m-%d}" in text
    assert "no connection or exchange was recorded" in text


async def test_the_async_engine_reports_after_shutdown(tmp_path):
    async with EchoServer() as echo:
        engine = ostrel.Engine(run_document(echo.address))
        async with engine:
            await engine.run(timeout=WAIT)
        async for _ in engine.records():
            pass
        await engine.report(tmp_path / "after.html")
    text = (tmp_path / "after.html").read_text()
    assert marks_and_phases(text) == (0, 2)
    assert "kept" in text


# The command line.

COMMAND = [sys.executable, "-m", "ostrel"]
WITHOUT_PLOTLY = [sys.executable, "-c",
                  "import sys; sys.modules['plotly'] = None; import ostrel.report;"
                  " from ostrel.cli import main; sys.exit(main(sys.argv[1:]))"]


def test_run_writes_records_phases_and_a_report_and_report_rebuilds_it(tmp_path):
    with EchoServer() as echo:
        doc = tmp_path / "run.json"
        doc.write_text(compact({
            "schema_version": 1, "name": "cli-report", "proxies": [tcp_proxy(echo.address)],
            "phases": [{"name": "a", "duration": "1s", "proxies": []},
                       {"name": "b", "duration": "300ms", "proxies": []}]}))
        records = tmp_path / "records.jsonl"
        process = subprocess.Popen(
            [*COMMAND, "run", str(doc), "--records-out", str(records), "--report",
             str(tmp_path / "run.html"), "--interval", "0.1"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert process.stdout is not None
        for line in process.stdout:
            found = re.match(r"^  db tcp (127\.0\.0\.1):(\d+) -> ", line)
            if found:
                ping((found.group(1), int(found.group(2))))
                ping((found.group(1), int(found.group(2))))
                break
        out, err = process.communicate(timeout=60)
    assert process.returncode == 0, err
    assert f"report written to {tmp_path / 'run.html'}" in out
    beside = [json.loads(line) for line in (tmp_path / "records.phases.jsonl").open()]
    assert [line["type"] for line in beside] == ["phase", "phase", "run"]
    assert beside[-1]["run"]["outcome"] == "completed"
    result = subprocess.run([*COMMAND, "report", str(records)], capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"{tmp_path / 'records.html'}: 2 records, 2 phases\n"
    for name in ("run.html", "records.html"):
        assert marks_and_phases((tmp_path / name).read_text()) == (2, 2)


def test_an_interrupted_run_still_writes_its_report(tmp_path):
    with EchoServer() as echo:
        doc = tmp_path / "run.json"
        doc.write_text(compact({
            "schema_version": 1, "name": "stopped", "proxies": [tcp_proxy(echo.address)],
            "phases": [{"name": "forever", "proxies": []}]}))
        process = subprocess.Popen(
            [*COMMAND, "run", str(doc), "--report", str(tmp_path / "run.html")],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert process.stdout is not None
        for line in process.stdout:
            if found := re.match(r"^  db tcp (127\.0\.0\.1):(\d+) -> ", line):
                ping((found.group(1), int(found.group(2))))
            if line.startswith("phase 1/1 forever"):
                break
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=60)
    assert process.returncode == 130, err
    assert f"report written to {tmp_path / 'run.html'}" in out
    assert marks_and_phases((tmp_path / "run.html").read_text()) == (1, 1)


@pytest.mark.parametrize("args, code, message", [
    (["run", "{doc}", "--report", "{tmp}/r.html"], 2,
     "argument --report: writing a report needs Plotly: pip install 'ostrel[report]'"),
    (["report", "{tmp}/records.jsonl"], 2,
     "ostrel: writing a report needs Plotly: pip install 'ostrel[report]'"),
])
def test_without_plotly_the_report_options_say_what_to_install(tmp_path, args, code, message):
    doc = tmp_path / "run.json"
    doc.write_text(compact({"schema_version": 1, "name": "x",
                            "proxies": [tcp_proxy("127.0.0.1:1")],
                            "phases": [{"name": "a", "duration": "1s", "proxies": []}]}))
    (tmp_path / "records.jsonl").write_text("")
    argv = [a.format(doc=doc, tmp=tmp_path) for a in args]
    result = subprocess.run([*WITHOUT_PLOTLY, *argv], capture_output=True, text=True, timeout=60)
    assert result.returncode == code
    assert result.stderr.splitlines()[-1].endswith(message)
    assert not (tmp_path / "r.html").exists()


@pytest.mark.parametrize("args, error", [
    (["run", "{doc}", "--report", "{tmp}/missing/r.html"],
     "argument --report: cannot write {tmp}/missing/r.html: No such file or directory"),
    (["run", "{doc}", "--report", "{tmp}"],
     "argument --report: cannot write {tmp}: Is a directory"),
    (["demo", "--report", "{tmp}"], "argument --report: cannot write {tmp}: Is a directory"),
])
def test_a_report_that_could_not_be_written_is_refused_before_the_run(tmp_path, args, error):
    doc = tmp_path / "run.json"
    doc.write_text(compact({"schema_version": 1, "name": "x",
                            "proxies": [tcp_proxy("127.0.0.1:1")],
                            "phases": [{"name": "a", "duration": "1s", "proxies": []}]}))
    result = subprocess.run([*COMMAND, *[a.format(doc=doc, tmp=tmp_path) for a in args]],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 2
    assert result.stderr.splitlines()[-1] == (
        f"ostrel {args[0]}: error: {error.format(tmp=tmp_path)}")
    assert result.stdout == ""


@pytest.mark.parametrize("lines, message", [
    (["{oops"], "records.jsonl:1: not JSON"),
    (['{"type":"tcp-stream","stream":{}}'], "the records could not be read"),
])
def test_report_refuses_what_is_not_a_record(tmp_path, lines, message):
    (tmp_path / "records.jsonl").write_text("\n".join(lines) + "\n")
    result = subprocess.run([*COMMAND, "report", str(tmp_path / "records.jsonl")],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 2
    assert message in result.stderr
    assert not (tmp_path / "records.html").exists()


# The plugin.

PLUGIN_TESTS = r"""
import asyncio, socket
from ostrel import faults
from ostrel.testing import EchoServer

ECHO = EchoServer().__enter__()

def echo_upstream():
    return ECHO.address

def use(engine):
    with socket.create_connection(engine.address("db"), timeout=10) as client:
        client.sendall(b"ping")
        assert client.recv(4) == b"ping"

DOC = faults.document("p", [faults.tcp_proxy("db", echo_upstream())], [faults.phase("only")])

def test_passes(ostrel_engine):
    use(ostrel_engine(DOC))

def test_fails(ostrel_engine):
    use(ostrel_engine(DOC))
    use(ostrel_engine(DOC))
    assert False

def test_fails_without_engine():
    assert False

async def test_fails_async(ostrel_async_engine):
    engine = await ostrel_async_engine(DOC)
    await asyncio.to_thread(use, engine)
    assert False
"""


@pytest.mark.parametrize("option", [True, False])
def test_the_plugin_writes_a_report_per_engine_of_a_failing_test_when_asked(pytester, option):
    pytester.makepyfile(test_inner=PLUGIN_TESTS)
    folder = pytester.path / "reports"
    extra = ["--ostrel-report-dir", str(folder)] if option else []
    result = pytester.runpytest_subprocess(
        "-p", "no:cacheprovider", "-o", "asyncio_mode=auto", *extra)
    result.assert_outcomes(passed=1, failed=3)
    written = sorted(p.name for p in folder.iterdir()) if folder.exists() else []
    if not option:
        assert written == []
        assert "report: " not in result.stdout.str()
        return
    assert written == ["test_inner.py_test_fails-engine-1.html",
                       "test_inner.py_test_fails-engine-2.html",
                       "test_inner.py_test_fails_async.html"]
    result.stdout.fnmatch_lines([f"report: {folder / name}" for name in written])
    for name in written:
        marks, _ = marks_and_phases((folder / name).read_text())
        assert marks == 1


# In a browser.

CHROMIUM = shutil.which("chromium")
skip_without_chromium = pytest.mark.skipif(
    CHROMIUM is None,
    reason="chromium is not installed (scripts/setup.sh installs it: apt-get install chromium)")


# Moves the mouse onto the first mark of the first outcome, as a reader would, and notes the id
# of the record the page then shows.
HOVER = """<script>
var wait = setInterval(function () {
  if (document.body.dataset.rendered !== "true") return;
  clearInterval(wait);
  var plot = document.getElementById("timeline");
  var i = plot.data.findIndex(function (t) { return t.meta === "marks"; });
  var box = plot.querySelectorAll(".scatterlayer .trace")[i].querySelector("path.point")
    .getBoundingClientRect();
  plot.querySelector(".nsewdrag").dispatchEvent(new MouseEvent("mousemove", {
    clientX: box.x + box.width / 2, clientY: box.y + box.height / 2, bubbles: true}));
  setTimeout(function () {
    var record = JSON.parse(document.getElementById("record").textContent);
    document.body.dataset.hovered = record.stream.outcome + " " + record.stream.stream_id;
  }, 100);
}, 50);
</script></body>"""


def rendered(path):
    """The <body> attributes of the page once headless Chromium has run its scripts."""
    result = subprocess.run(
        # A profile of its own: two browsers of parallel tests must not share one.
        [CHROMIUM, "--headless", "--disable-gpu", "--no-sandbox", "--no-first-run",
         f"--user-data-dir={path.parent / 'chromium-profile'}",
         "--virtual-time-budget=15000", "--dump-dom", path.as_uri()],
        capture_output=True, text=True, timeout=60)
    body = re.search(r"<body([^>]*)>", result.stdout)
    assert body, result.stderr[-2000:]
    return dict(re.findall(r'data-([a-z]+)="([^"]*)"', body.group(1)))


@skip_without_chromium
@pytest.mark.parametrize("count, limit, marks", [(40, 4000, 42), (600, 150, 150)])
def test_the_page_renders_in_chromium_with_every_mark_and_phase_and_no_error(
        tmp_path, count, limit, marks):
    records = [tcp(10 + i * 20 / count, 10.5 + i * 20 / count,
                   outcome="fault-reset" if i % 7 == 0 else "completed") for i in range(count)]
    # Markup in a name would load an image, which the page's policy reports as an error.
    records += [udp(12, 12.1, dns=1), tcp(13, 14, proxy="<img src=x>")]
    log = report.RunLog(records=records, phases=[progress(1, "slow", 10),
                                                 progress(2, "outage", 20)], ended_at=at(31))
    path = tmp_path / "page.html"
    report.write(path, log, mark_limit=limit)
    path.write_text(path.read_text().replace("</body>", HOVER))
    body = rendered(path)
    assert body["errors"] == ""
    assert body["rendered"] == "true"
    assert (int(body["marks"]), int(body["phases"])) == (marks, 2)
    completed = {r["stream"]["stream_id"] for r in records
                 if r["type"] == "tcp-stream" and r["stream"]["outcome"] == "completed"}
    outcome, hovered = body["hovered"].split(" ")
    assert outcome == "completed" and hovered in completed


@skip_without_chromium
def test_the_browser_check_sees_a_blocked_request(tmp_path):
    """The page's own error report is what the test above relies on: a request the page
    makes must show up there."""
    path = tmp_path / "page.html"
    report.write(path, report.RunLog(records=[tcp(1, 2)]))
    text = path.read_text().replace("</body>", '<img src="http://127.0.0.1:9/x.png"></body>')
    path.write_text(text)
    assert "blocked request: http://127.0.0.1:9/x.png" in rendered(path)["errors"]
