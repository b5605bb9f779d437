"""The benchmark's results table in markdown, from a results file that bench/run.py wrote.

    python bench/table.py                       # the newest file in bench/results/
    python bench/table.py bench/results/X.json  # a given one
    python bench/table.py --write README.md docs/performance.md

With --write, the table replaces what stands between the lines `<!-- bench-table:start -->`
and `<!-- bench-table:end -->` of each file; the rest of the file is left as it is. The rows
are those the results file holds: the table run.py stored with it, or, for a file written
before run.py stored one, the rows of run.py's ROWS that the file has samples for.
"""

import argparse
import importlib.util
import json
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
RESULTS = ROOT / "bench" / "results"
START = "<!-- bench-table:start -->"
END = "<!-- bench-table:end -->"
COLUMNS = ("direct", "haproxy", "ostrel", "ostrel/direct", "ostrel/haproxy")


def _bench_run():
    # run.py by its path, under a name of its own: `import run` would depend on sys.path.
    found = importlib.util.spec_from_file_location("ostrel_bench_run", ROOT / "bench" / "run.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def newest(directory=RESULTS):
    files = sorted(Path(directory).glob("*.json"))
    if not files:
        raise SystemExit(f"no results in {directory}; run `make bench` first")
    return files[-1]


def rows_of(results):
    if results.get("table"):
        return results["table"]
    return _bench_run().table(results)


def cell(row, column):
    x = row.get(column)
    if x is None:
        return ""
    if column.startswith("ostrel/"):
        return f"{x:.2f}x"
    sign = "+" if row.get("added") and column != "direct" else ""
    unit = f" {row['unit']}" if row.get("unit") else ""
    return f"{sign}{x:,.{row.get('digits', 0)}f}{unit}"


def markdown(results, source):
    """The caption and the table, as lines."""
    load = results.get("load_before") or ["?"]
    rounds = results.get("rounds", "?")
    quick = " (a quick run)" if results.get("quick") else ""
    caption = (f"Medians of {rounds} interleaved rounds{quick} on loopback, "
               f"`{source}` (started {results.get('started', '?')}, load average "
               f"{load[0]} before).")
    rows = rows_of(results)
    if any(row.get("added") for row in rows):
        caption += (" Rows of added latency give the direct round trip, and what haproxy and"
                    " ostrel add to it.")
    lines = [caption, "",
             "| test | " + " | ".join(COLUMNS) + " | target | met |",
             "|---" * (len(COLUMNS) + 3) + "|"]
    for row in rows:
        met = {True: "yes", False: "**no**"}.get(row.get("met"), "")
        cells = [row["test"], *(cell(row, c) for c in COLUMNS), row.get("target", ""), met]
        lines.append("| " + " | ".join(cells) + " |")
    if results.get("errors"):
        lines += ["", "Measurements that failed: " + "; ".join(results["errors"]) + "."]
    return lines


def replace_region(text, lines):
    """`text` with the lines between the markers replaced by `lines`."""
    before, start, rest = text.partition(START + "\n")
    region, end, after = rest.partition(END)
    if not start or not end:
        raise ValueError(f"the lines {START} and {END} are missing")
    return before + start + "\n".join(lines) + "\n" + end + after


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("results", nargs="?", type=Path,
                        help="a results file (default: the newest in bench/results/)")
    parser.add_argument("--write", nargs="+", type=Path, metavar="FILE",
                        help="replace the table between the markers of each FILE")
    args = parser.parse_args(argv)
    path = args.results or newest()
    results = json.loads(path.read_text())
    try:
        source = path.resolve().relative_to(ROOT)
    except ValueError:
        source = path
    lines = markdown(results, source)
    if not args.write:
        print("\n".join(lines))
        return 0
    for target in args.write:
        try:
            target.write_text(replace_region(target.read_text(), lines))
        except (OSError, ValueError) as exc:
            print(f"{target}: {exc}", file=sys.stderr)
            return 2
        print(f"{target}: table from {source}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
