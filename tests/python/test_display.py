"""What the command line prints, built without an engine: the live line at every width, the
table of phases, refusals and failures."""

import io

import pytest

from ostrel import DocumentError
from ostrel._display import (
    cells,
    cut,
    failure_lines,
    phase_header,
    phase_lines,
    phase_table,
    proxy_lines,
    refusal_lines,
)
from ostrel._live import Live, progress_line

EFFECTS = [
    "latency_applications",
    "jitter_applications",
    "blackhole_activations",
    "connection_resets",
    "dns_interventions",
]


def live_status(tcp=(3, 12, 1), udp=(0, 40, 2), effects=(15, 0, 0, 2, 0)):
    """A status as the engine reports it mid-run: (open, done, failed) per transport."""
    keys = ["active", "completed", "failed"]
    return {
        "tcp": dict(zip(keys, tcp)),
        "udp": dict(zip(keys, udp)),
        "effects": dict(zip(EFFECTS, effects)),
    }


def phase(name="slow-database", index=2, count=4, duration_ms=20000):
    return {
        "phase_name": name,
        "phase_index": index,
        "phase_count": count,
        "phase_duration_ms": duration_ms,
    }


BOTH, TCP = ("tcp", "udp"), ("tcp",)

# (width, transports, the line 5 s into a 20 s phase)
LINES = [
    (
        140,
        BOTH,
        "slow-database 2/4 15.0s left | tcp 3 open 12 done 1 failed"
        " | udp 0 open 40 done 2 failed | latency 15 jitter 0 blackhole 0 reset 2 dns 0",
    ),
    (
        140,
        TCP,
        "[######------------------] slow-database 2/4 15.0s left"
        " | tcp 3 open 12 done 1 failed | latency 15 jitter 0 blackhole 0 reset 2 dns 0",
    ),
    (80, BOTH, "slow-database 2/4 15.0s | tcp 3 open 1 failed | udp 0 open 2 failed | faults 17"),
    (80, TCP, "slow-database 2/4 15.0s left | tcp 3 open 12 done 1 failed | latency 15 reset 2"),
    (40, BOTH, "slow-da~ 2/4 15.0s | tcp 1 udp 2 failed"),
    (40, TCP, "slow-database 2/4 15.0s | tcp 1 failed"),
]


@pytest.mark.parametrize("width, transports, expected", LINES)
def test_the_live_line_gives_up_the_bar_and_the_phase_first_then_detail(
    width, transports, expected
):
    line = progress_line(phase(), 5.0, live_status(), width, transports)
    assert line == expected
    assert cells(line) <= width - 1


def test_the_plain_line_has_everything_and_a_phase_without_end_counts_up():
    assert progress_line(phase(), 5.0, live_status(), None, TCP) == (
        "slow-database 2/4 15.0s left | tcp 3 open 12 done 1 failed"
        " | latency 15 jitter 0 blackhole 0 reset 2 dns 0"
    )
    forever = phase("forever", 1, 1, None)
    assert progress_line(forever, 65.0, None, None) == "forever 1/1 1m 05.0s elapsed"
    assert progress_line(forever, 65.0, live_status(), 80, BOTH) == (
        "forever 1/1 +1m 05.0s | tcp 3 open 1 failed | udp 0 open 2 failed | faults 17"
    )


@pytest.mark.parametrize(
    "name",
    [
        "slow-database",
        "a-phase-name-much-longer-than-any-terminal-line-could-hold-at-all" * 3,
        "データベース遅延フェーズ",  # two columns a character
        "evil\x1b[2J\nname",  # would clear the screen and break the line
    ],
)
def test_the_live_line_fits_every_width_and_never_moves_the_cursor(name):
    for width in range(4, 220):
        for transports in (BOTH, TCP):
            line = progress_line(phase(name), 5.0, live_status(), width, transports)
            assert cells(line) <= width - 1, (width, line)
            assert line.isprintable(), line


def test_a_closed_live_display_prints_lines_and_draws_nothing_more():
    out = io.StringIO()
    live = Live(out, interactive=True, plain_every=1.0, columns=lambda: 40)
    live.begin_phase(phase())
    live.update(live_status())
    assert out.getvalue().startswith("phase 2/4 slow-database (20.0s)\n")
    assert "\r\x1b[K" in out.getvalue()
    live.close()
    assert out.getvalue().endswith("\r\x1b[K")
    closed_at = len(out.getvalue())
    live.update(live_status())
    live.line("tcp db 127.0.0.1:50312 -> 127.0.0.1:7000: completed")
    assert out.getvalue()[closed_at:] == "tcp db 127.0.0.1:50312 -> 127.0.0.1:7000: completed\n"


@pytest.mark.parametrize(
    "text, width, expected",
    [
        ("baseline", 8, "baseline"),
        ("baseline", 7, "baseli~"),
        ("日本語", 5, "日本~"),
        ("日本語", 4, "日~"),
    ],
)
def test_cut_counts_terminal_columns(text, width, expected):
    assert cut(text, width) == expected


def table_status(tcp=(0, 0), udp=(0, 0), effects=(0, 0, 0, 0, 0), limited=0):
    """A status with what the table reads: (opened, failed) per transport."""
    return {
        "tcp": {"opened": tcp[0], "failed": tcp[1]},
        "udp": {"started": udp[0], "failed": udp[1]},
        "effects": {**dict(zip(EFFECTS, effects)), "bandwidth_bytes_limited": limited},
    }


def message(index, count, name):
    return {"phase_index": index, "phase_count": count, "phase_name": name}


PHASES = [
    (message(1, 3, "baseline"), table_status((1, 0))),
    (message(2, 3, "slow-database-with-a-long-name"), table_status((10, 0), (5, 0))),
    (message(3, 3, "outage"), table_status((30, 1), (20, 0), (40, 3, 0, 0, 5), 2048)),
]
FINAL = table_status((45, 9), (26, 0), (52, 3, 14, 6, 5), 2048 + 300000)


def test_the_table_of_phases_counts_each_phase_from_its_start_to_the_next():
    assert phase_table(PHASES, FINAL, BOTH, 79) == [
        "                           tcp             udp",
        "phase                 opened  failed  opened  failed  faults applied",
        "1/3 baseline              10       0       5       0  -",
        "2/3 slow-database-w~      20       1      15       0  latency 40, jitter 3,",
        "                                                      bandwidth 2.0 KiB, dns 5",
        "3/3 outage                15       8       6       0  latency 12,",
        "                                                      bandwidth 293.0 KiB,",
        "                                                      blackhole 14, reset 6",
        "total                     45       9      26       0  latency 52, jitter 3,",
        "                                                      bandwidth 295.0 KiB,",
        "                                                      blackhole 14, reset 6,",
        "                                                      dns 5",
    ]


def test_the_table_shows_the_documents_transports_and_fits_its_width():
    lines = phase_table(PHASES, FINAL, TCP, 79)
    assert lines[:3] == [
        "                           tcp",
        "phase                 opened  failed  faults applied",
        "1/3 baseline              10       0  -",
    ]
    assert all(cells(line) <= 79 for line in lines)


def test_a_phase_whose_start_went_unread_counts_nothing():
    phases = [(message(1, 2, "a"), table_status()), (message(2, 2, "b"), None)]
    assert phase_table(phases, table_status((3, 1)), TCP, 79)[2:] == [
        "1/2 a       3       1  -",
        "2/2 b       0       0  -",
        "total       3       1  -",
    ]


REFUSALS = [
    (
        DocumentError(
            "phases[0].duration: an indefinite phase makes later phases unreachable. Give ...",
            path="phases[0].duration",
            message="an indefinite phase makes later phases unreachable.",
            hint="Give this phase a duration or make it the final phase.",
        ),
        [
            "run.json: refused",
            "  path:    phases[0].duration",
            "  message: an indefinite phase makes later phases unreachable.",
            "  hint:    Give this phase a duration or make it the final phase.",
        ],
    ),
    (
        DocumentError(
            "missing field `protocol` at line 3 column 7",
            message="missing field `protocol`",
            line=3,
            column=7,
        ),
        ["run.json: refused", "  message: missing field `protocol` at line 3 column 7"],
    ),
    (
        DocumentError("schema version mismatch: expected 1, got 2"),
        ["run.json: refused", "  message: schema version mismatch: expected 1, got 2"],
    ),
]


@pytest.mark.parametrize("error, expected", REFUSALS)
def test_a_refusal_shows_the_fields_the_error_carries(error, expected):
    assert refusal_lines("run.json", error) == expected


def test_a_failure_shows_its_notes_under_it():
    error = RuntimeError("I/O error: Address already in use (os error 98)")
    assert failure_lines("the engine could not start", error) == [
        "ostrel: the engine could not start: I/O error: Address already in use (os error 98)"
    ]
    error.add_note('proxy "db" could not listen on 127.0.0.1:5432')
    assert failure_lines("the engine could not start", error)[1:] == [
        '  proxy "db" could not listen on 127.0.0.1:5432'
    ]


def test_names_from_the_document_never_move_the_cursor():
    document = {
        "schema_version": 1,
        "name": "x",
        "proxies": [{"name": "d\nb", "protocol": "tcp", "listen": "127.0.0.1:0", "upstream": "h:1"}],
        "phases": [{"name": "a\rb\x1b[2J", "duration": "1s", "proxies": []}],
    }
    assert proxy_lines(document) == ["  d?b tcp 127.0.0.1:0 -> h:1"]
    assert phase_lines(document) == ["  phase 1/1 a?b?[2J (1s): no faults"]
    assert phase_header(phase("a\rb", 1, 1, 1000)) == "phase 1/1 a?b (1.0s)"
