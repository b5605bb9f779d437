"""Errors as data: what the engine knows of a refusal arrives as attributes beside the
unchanged message, and `ostrel.DocumentError` and `ostrel.check` build on it."""

import json
import socket

import pytest

import _ostrel
import ostrel
from ostrel import faults

FIELDS = ("kind", "message", "path", "hint", "line", "column", "proxy", "address")


def run_with(proxies=None, phases=None):
    if proxies is None:
        proxies = [{"name": "db", "protocol": "tcp", "listen": "127.0.0.1:0",
                    "upstream": "127.0.0.1:1"}]
    if phases is None:
        phases = [{"name": "p", "proxies": []}]
    return {"schema_version": 1, "name": "n", "proxies": proxies, "phases": phases}


def one_fault(fault, protocol="tcp"):
    proxy = {"name": "db", "protocol": protocol, "listen": "127.0.0.1:0", "upstream": "127.0.0.1:1"}
    return run_with([proxy], [{"name": "p", "proxies": [{"proxy": "db", "faults": [fault]}]}])


# Reader refusals, one of each kind the reader makes, as text: (document, message, line, column).
READER_REFUSALS = [
    ("", "EOF while parsing a value", 1, 0),
    ("{", "EOF while parsing an object", 1, 1),
    (json.dumps(run_with()) + "\n x", "trailing characters", 2, 2),
    ('{"schema_version": 1, "name": "x", "proxies": [{"name": "db"}], "phases": []}',
     "missing field `protocol`", 1, 61),
    ('{"schema_version": 1, "schema_version": 1}', "duplicate field `schema_version`", 1, 38),
    ('{"schema_version": 1,\n"oops": 1}',
     "unknown field `oops`, expected one of `schema_version`, `name`, `proxies`, `phases`", 2, 6),
    ('{"schema_version": "1"}', "invalid type: string \"1\", expected u32", 1, 22),
    ('[1, "x", [], [["p", null]]]', "invalid length 2, expected struct Phase with 3 elements",
     1, 25),
    (json.dumps(one_fault({"type": "teleport"})),
     "unknown variant `teleport`, expected one of `latency`, `jitter`, `bandwidth`, "
     "`blackhole`, `connection-reset`, `dns`", None, None),
]


@pytest.mark.parametrize("text, message, line, column", READER_REFUSALS)
def test_reader_refusals_carry_message_line_and_column(text, message, line, column):
    with pytest.raises(ValueError) as raised:
        _ostrel.Engine(text)
    error = raised.value
    assert type(error) is ValueError
    assert error.kind == "document" and error.message == message
    assert str(error) == f"{message} at line {error.line} column {error.column}"
    if line is not None:
        assert (error.line, error.column) == (line, column)
    assert error.path is None and error.hint is None and error.proxy is None


# Validation refusals: (document, path, message, hint).
VALIDATION_REFUSALS = [
    (run_with(proxies=[]), "proxies", "at least one proxy is required.",
     "Add a proxy with a listen address and an upstream address."),
    (one_fault({"type": "jitter", "flow": "both", "min_delay_ms": 50, "max_delay_ms": 10,
                "probability": 0.5}),
     "phases[0].proxies[0].faults[0]", "minimum delay 50ms is greater than maximum delay 10ms.",
     "Make min_delay_ms less than or equal to max_delay_ms."),
    (one_fault({"type": "bandwidth", "flow": "both", "bytes_per_second": 0}),
     "phases[0].proxies[0].faults[0].bytes_per_second", "bandwidth must be greater than zero.",
     "Use the number of bytes allowed per second."),
    (one_fault({"type": "connection-reset", "flow": "both", "probability": 2}),
     "phases[0].proxies[0].faults[0].probability",
     "probability must be between 0 and 1; received 2.",
     "Use a decimal such as 0.75 for a 75% probability."),
    (one_fault({"type": "jitter", "flow": "both", "min_delay_ms": -1, "max_delay_ms": 10,
                "probability": 1}),
     "phases[0].proxies[0].faults[0].min_delay_ms",
     "delay must be a finite non-negative number; received -1.",
     "Use milliseconds such as 100 or 250.5."),
    (run_with(proxies=[{"name": " ", "protocol": "tcp", "listen": "127.0.0.1:0",
                        "upstream": "127.0.0.1:1"}]),
     "proxies[0].name", "the proxy name is empty.",
     "Use a short stable name such as database or redis."),
    (run_with(proxies=[{"name": "db", "protocol": "tcp", "listen": "127.0.0.1:0",
                        "upstream": "127.0.0.1:1"}] * 2),
     "proxies[1].name", 'proxy name "db" is duplicated.', "Give every proxy a unique name."),
    (run_with(proxies=[{"name": "db", "protocol": "tcp", "listen": " ", "upstream": "x:1"}]),
     "proxies[0].listen", "the listen address is empty.",
     "Use an address such as 127.0.0.1:8080."),
    (run_with(proxies=[{"name": "db", "protocol": "tcp", "listen": "127.0.0.1:0",
                        "upstream": ""}]),
     "proxies[0].upstream", "the upstream address is empty.",
     "Use a host and port such as database:5432."),
    (run_with(phases=[]), "phases", "a run needs at least one phase.",
     "Add a phase describing how long a network condition should last."),
    (run_with(phases=[{"name": "p", "proxies": [{"proxy": "ghost", "faults": []}]}]),
     "phases[0].proxies[0].proxy", 'proxy "ghost" is not defined.',
     "Use the name of a proxy declared in the run."),
    (run_with(phases=[{"name": "p", "proxies": [{"proxy": "db", "faults": []}] * 2}]),
     "phases[0].proxies[1].proxy", 'proxy "db" is configured more than once in this phase.',
     "Combine its faults into one proxy entry."),
    (run_with(phases=[{"name": "a", "proxies": []}, {"name": "b", "proxies": []}]),
     "phases[0].duration", "an indefinite phase makes later phases unreachable.",
     "Give this phase a duration or make it the final phase."),
]


@pytest.mark.parametrize("document, path, message, hint", VALIDATION_REFUSALS)
def test_validation_refusals_carry_path_message_and_hint(document, path, message, hint):
    with pytest.raises(ValueError) as raised:
        _ostrel.Engine(json.dumps(document))
    error = raised.value
    assert str(error) == f"{path}: {message} {hint}"
    assert (error.kind, error.path, error.message, error.hint) == ("document", path, message, hint)
    assert error.line is None and error.column is None
    # The package raises the same, as DocumentError, for text and for values alike.
    for given in (document, json.dumps(document)):
        with pytest.raises(ostrel.DocumentError) as wrapped:
            ostrel.SyncEngine(given)
        assert str(wrapped.value) == str(error)
        assert (wrapped.value.path, wrapped.value.message, wrapped.value.hint) == (
            path, message, hint)


def test_every_error_of_the_engine_has_every_field():
    engine = _ostrel.Engine(json.dumps(run_with()))
    for call, kind in [(engine.endpoints, "state"), (lambda: _ostrel.Engine("{}", 0), "argument")]:
        with pytest.raises((ValueError, RuntimeError)) as raised:
            call()
        assert {name: hasattr(raised.value, name) for name in FIELDS} == dict.fromkeys(
            FIELDS, True)
        assert raised.value.kind == kind and raised.value.message == str(raised.value)


async def test_engine_errors_bring_their_code():
    engine = _ostrel.Engine(json.dumps(run_with()))
    await engine.start()
    try:
        with pytest.raises(RuntimeError) as unknown:
            await engine.set_faults("cache", "[]")
        assert unknown.value.kind == "unknown-proxy"
        with pytest.raises(RuntimeError) as invalid:
            await engine.set_faults("db", json.dumps([faults.jitter(50, 10, 0.5)]))
        assert invalid.value.kind == "invalid-configuration"
        assert invalid.value.path == "faults[0]"
        assert invalid.value.hint == "Make min_delay_ms less than or equal to max_delay_ms."
        with pytest.raises(ValueError) as unread:
            await engine.set_faults("db", '[{"type": "latency"}]')
        assert (unread.value.kind, unread.value.message) == ("argument", "missing field `flow`")
        assert (unread.value.line, unread.value.column) == (1, 21)
        with pytest.raises(RuntimeError) as no_schedule:
            await engine.schedule_start_phase("67e55044-10b1-426f-9247-bb680e5fe0c8")
        assert (type(no_schedule.value), no_schedule.value.kind) == (RuntimeError, "state")
        await engine.begin_schedule()
        with pytest.raises(ostrel.PhaseStateError) as phase:
            await engine.schedule_start_phase("67e55044-10b1-426f-9247-bb680e5fe0c8")
        assert phase.value.kind == "unknown-phase"
    finally:
        await engine.shutdown()


@pytest.mark.parametrize(
    "mutate, path, message",
    [
        (lambda d: d["phases"][0]["proxies"][0]["faults"].append({"type": "latency"}),
         "phases[0].proxies[0].faults[1]", "missing field `flow`"),
        (lambda d: d["proxies"][0].update(colour="red"), "proxies[0]",
         "unknown field `colour`, expected one of `name`, `protocol`, `listen`, `upstream`"),
        (lambda d: d.update(schema_version="1"), "schema_version",
         'invalid type: string "1", expected u32'),
        (lambda d: d["phases"].append([]), "phases[1]",
         "invalid length 0, expected struct Phase with 3 elements"),
    ],
)
def test_a_reader_refusal_of_a_value_names_the_place_inside_it(mutate, path, message):
    document = one_fault(faults.blackhole())
    mutate(document)
    with pytest.raises(ostrel.DocumentError) as raised:
        ostrel.Engine(document)
    error = raised.value
    assert (error.path, error.message, error.hint) == (path, message, None)
    assert str(error).startswith(message + " at line 1 column ")
    # Given as text, the line and column are the user's own and no path is guessed.
    with pytest.raises(ostrel.DocumentError) as as_text:
        ostrel.Engine(json.dumps(document, indent=2))
    assert as_text.value.path is None and as_text.value.line > 1


@pytest.mark.parametrize(
    "proxy, phases, message, kind, path",
    [
        ({"listen": "127.0.0.1"}, None,
         "invalid listen address '127.0.0.1': invalid socket address syntax",
         "invalid-listen-address", "proxies[0].listen"),
        ({"listen": "localhost:0"}, None,
         "invalid listen address 'localhost:0': invalid socket address syntax",
         "invalid-listen-address", "proxies[0].listen"),
        ({"upstream": "no-port"}, None,
         "could not resolve upstream 'no-port': invalid socket address. Use a host and port, "
         "such as database:5432", "invalid-upstream-address", "proxies[0].upstream"),
        ({}, [faults.phase("p", faults={"db": [faults.dns("refused")]})],
         "invalid fault configuration: fault Dns { case: Refused, delay_ms: None } is not "
         "supported by tcp proxies", "invalid-fault-config", "phases[0].proxies[0].faults"),
        ({}, [faults.phase("a", "1s"), faults.phase("b", faults={"db": [faults.dns("timeout")]})],
         "invalid fault configuration: fault Dns { case: Timeout, delay_ms: None } is not "
         "supported by tcp proxies", "invalid-fault-config", "phases[1].proxies[0].faults"),
    ],
)
def test_check_refuses_what_start_would_before_the_network(proxy, phases, message, kind, path):
    declared = {**faults.tcp_proxy("db", "127.0.0.1:1"), **proxy}
    document = faults.document("n", [declared], phases or [faults.phase("p")])
    ostrel.Engine(document)  # construction accepts it
    with pytest.raises(ostrel.DocumentError) as raised:
        ostrel.check(document)
    assert str(raised.value) == message
    assert (raised.value.message, raised.value.path) == (message, path)
    with pytest.raises(ValueError) as native:
        _ostrel.check(json.dumps(document))
    assert (native.value.kind, native.value.proxy) == (kind, "db")
    if phases is None:
        # Start refuses it with the same text, as a RuntimeError naming the proxy in a note.
        with pytest.raises(RuntimeError, match="^" + message.replace("(", r"\(")) as started:
            ostrel.SyncEngine(document).start()
        assert started.value.__notes__ == [f"proxy 'db', listening on {declared['listen']}"]


def test_check_passes_what_only_the_network_can_refuse_and_start_names_the_proxy():
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        listen = "127.0.0.1:%d" % busy.getsockname()[1]
        document = faults.document("n", [faults.udp_proxy("dns", "127.0.0.1:53"),
                                         faults.tcp_proxy("db", "127.0.0.1:1", listen=listen)],
                                   [faults.phase("p")])
        assert ostrel.check(document) is None
        engine = ostrel.SyncEngine(document)
        with pytest.raises(RuntimeError) as raised:
            engine.start()
        error = raised.value
        assert type(error) is RuntimeError
        assert str(error) == "I/O error: Address already in use (os error 98)"
        assert (error.kind, error.proxy, error.address) == ("io", "db", listen)
        assert error.__notes__ == [f"proxy 'db', listening on {listen}"]


def test_check_and_the_constructor_refuse_alike():
    for text in ("", "{", json.dumps(run_with(proxies=[]))):
        with pytest.raises(ValueError) as by_constructor:
            _ostrel.Engine(text)
        with pytest.raises(ValueError) as by_check:
            _ostrel.check(text)
        assert str(by_check.value) == str(by_constructor.value)
        assert all(getattr(by_check.value, f) == getattr(by_constructor.value, f) for f in FIELDS)
    assert _ostrel.check(json.dumps(run_with())) is None
    with pytest.raises(TypeError):
        _ostrel.check(b"{}")
