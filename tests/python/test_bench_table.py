"""bench/table.py: the results table that the README and docs/performance.md show."""

import importlib.util
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def load(name):
    found = importlib.util.spec_from_file_location(f"bench_{name}", ROOT / "bench" / f"{name}.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


table = load("table")

# Samples as run.py writes them: bulk for all three, ping-pong (an added row), UDP without
# haproxy, the idle RSS as objects, and connection-rate samples for direct alone, which make
# no row.
RESULTS = {
    "rounds": 3, "quick": False, "load_before": [0.5, 0.4, 0.3], "started": "T",
    "samples": {
        "bulk_up/direct": [4e9, 5e9, 3e9], "bulk_up/haproxy": [1e9, 1e9, 1e9],
        "bulk_up/ostrel": [2e9, 2.5e9, 1.5e9],
        "pingpong_p50/direct": [60.0, 61.0, 59.0], "pingpong_p50/haproxy": [100.0] * 3,
        "pingpong_p50/ostrel": [81.0, 80.0, 90.0],
        "udp/direct": [200_000.0], "udp/ostrel": [15_000.0],
        "idle_rss/ostrel": [{"connections": 10, "kib_per_connection": 14.8},
                            {"connections": 10, "kib_per_connection": 4.0}],
        "connrate/direct": [13_000.0],
    },
}


def test_rows_are_those_with_ostrel_samples_in_row_order():
    lines = table.markdown(RESULTS, "r.json")
    rows = [line for line in lines if line.startswith("| ") and not line.startswith("| test")]
    assert rows == [
        "| bulk client to server | 4.00 GB/s | 1.00 GB/s | 2.00 GB/s | 0.50x | 2.00x"
        " | >= 1.0x haproxy | yes |",
        "| 64 B ping-pong, added p50 | 60.0 µs | +40.0 µs | +21.0 µs |  |  | <= haproxy | yes |",
        "| UDP echo exchanges/s | 200,000 |  | 15,000 | 0.07x |  | >= 20,000 | **no** |",
        "| RSS per idle proxied connection |  |  | 14.8 KiB |  |  | <= 40 KiB | yes |",
    ]
    assert "3 interleaved rounds" in lines[0]


def test_a_stored_table_is_printed_as_it_is():
    stored = {"test": "a UDP row added later", "unit": "µs", "digits": 1, "added": False,
              "direct": None, "haproxy": None, "ostrel": 12.34, "ostrel/direct": None,
              "ostrel/haproxy": None, "target": "", "met": None}
    lines = table.markdown({**RESULTS, "table": [stored]}, "r.json")
    assert lines[-1] == "| a UDP row added later |  |  | 12.3 µs |  |  |  |  |"


@pytest.mark.parametrize("text", [
    "# Title\n\nintro\n<!-- bench-table:start -->\nold\nrows\n<!-- bench-table:end -->\nafter\n",
    "<!-- bench-table:start -->\n<!-- bench-table:end -->",
])
def test_the_region_between_the_markers_is_replaced(text):
    out = table.replace_region(text, ["new", "table"])
    before, _, rest = text.partition(table.START)
    after = rest.partition(table.END)[2]
    assert out == before + table.START + "\nnew\ntable\n" + table.END + after


def test_a_file_without_markers_is_refused(tmp_path):
    readme = tmp_path / "README.md"
    readme.write_text("no table here\n")
    results = tmp_path / "r.json"
    results.write_text('{"samples": {"udp/ostrel": [1.0]}}')
    assert table.main([str(results), "--write", str(readme)]) == 2
    assert readme.read_text() == "no table here\n"
