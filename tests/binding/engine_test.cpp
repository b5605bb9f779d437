/*
 * Checks the binding layer's Engine and Error types. Creating an engine from a run document must
 * give either an idle engine or an Invalid error whose message, code, path, reason and hint match
 * exact text. check_document must refuse the same documents, plus what start would refuse before
 * any socket is opened. Refusals are table-driven: one parameterized suite is named by each case's
 * name field, and local case arrays are looped with the case text streamed into each failure.
 * Reader refusals are compared against model::read_run on the same text, and engine errors against
 * Error::from_engine, so the expected wording comes from the layer below rather than being copied
 * here.
 */
#include "ostrel-binding/engine.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>

#include "ostrel-binding/error.hpp"
#include "ostrel-engine/error.hpp"
#include "ostrel-model/json_reader.hpp"
#include "ostrel-model/uuid.hpp"
#include "ostrel-model/validation.hpp"

namespace ostrel::binding {

// Lets GoogleTest print an Error in failure output as its kind and quoted message. The kind
// indexes kKinds by the enum's integer value, so the array must list names in ErrorKind's
// declaration order, with one entry per kind.
void PrintTo(const Error& error, std::ostream* out) {
    static constexpr const char* kKinds[] = {"Invalid", "PhaseState", "Runtime"};
    *out << kKinds[static_cast<int>(error.kind)] << " \"" << error.message << '"';
}

namespace {

// A valid run shared by several tests: two proxies of different protocols and four phases, the
// last without a duration, together using latency, jitter, bandwidth, dns, blackhole and
// connection-reset faults. CheckDocument asserts that check_document accepts it, so any edit must
// keep it fully valid, including the compound duration "2m 30s".
constexpr std::string_view kRun = R"({
  "schema_version": 1,
  "name": "checkout-degradation",
  "proxies": [
    {"name": "database", "protocol": "tcp", "listen": "127.0.0.1:15432", "upstream": "database:5432"},
    {"name": "resolver", "protocol": "udp", "listen": "127.0.0.1:15353", "upstream": "10.0.0.2:53"}
  ],
  "phases": [
    {"name": "baseline", "duration": "30s", "proxies": []},
    {"name": "slow-database", "duration": "2m 30s", "proxies": [
      {"proxy": "database", "faults": [
        {"type": "latency", "flow": "to-client",
         "distribution": {"type": "normal", "mean_ms": 120, "stddev_ms": 15}},
        {"type": "jitter", "flow": "both", "min_delay_ms": 5, "max_delay_ms": 40.5, "probability": 0.25},
        {"type": "bandwidth", "flow": "to-upstream", "bytes_per_second": 65536}
      ]},
      {"proxy": "resolver", "faults": [{"type": "dns", "case": "delay", "delay_ms": 500}]}
    ]},
    {"name": "outage", "duration": "10s", "proxies": [
      {"proxy": "database", "faults": [
        {"type": "blackhole", "flow": "to-client"},
        {"type": "connection-reset", "flow": "both", "probability": 0.5}
      ]}
    ]},
    {"name": "recovery", "proxies": []}
  ]
})";

// One proxy and one phase whose faults are `faults`.
std::string one_phase_run(std::string_view faults, uint32_t schema_version = 1) {
    // Splices schema_version and the fault array text into a fixed document; the faults text goes
    // in verbatim, so malformed JSON reaches the reader unchanged. For example,
    // one_phase_run("[]", 0) gives a one-proxy, one-phase run whose only flaw is schema_version 0.
    return R"({"schema_version":)" + std::to_string(schema_version) +
           R"(,"name":"n","proxies":[{"name":"db","protocol":"tcp","listen":"127.0.0.1:0",)"
           R"("upstream":"127.0.0.1:1"}],"phases":[{"name":"p","proxies":[{"proxy":"db",)"
           R"("faults":)" +
           std::string(faults) + "}]}]}";
}

TEST(EngineCreate, ValidRunMakesAnIdleEngine) {
    auto engine = Engine::create(kRun, std::nullopt);
    ASSERT_TRUE(engine.has_value()) << engine.error().message;
    EXPECT_FALSE(engine->alive());
    // Before start there are no endpoints, so the call reports a Runtime error rather than an
    // empty list; summary likewise has nothing yet.
    EXPECT_EQ(engine->endpoints(),
              std::unexpected(Error::runtime("the engine has not been started")));
    EXPECT_EQ(engine->summary(), std::nullopt);

    // A copy is the same engine, not a second one.
    Engine copy = *engine;
    EXPECT_FALSE(copy.alive());
    // Both copies report the same not-started error, consistent with sharing one engine.
    EXPECT_EQ(copy.endpoints(), engine->endpoints());
}

TEST(EngineCreate, AcceptsEveryPositiveCapacity) {
    // The largest int64 is included to show that capacity has only the lower bound tested by the
    // refusal suite.
    for (int64_t capacity : {int64_t{1}, int64_t{1024}, std::numeric_limits<int64_t>::max()}) {
        auto engine = Engine::create(kRun, capacity);
        EXPECT_TRUE(engine.has_value()) << capacity;
    }
}

// One expected construction refusal. An empty reason means the reason must equal the whole
// message, which is how refusals without separate parts are written (capacity and schema version).
// The code defaults to "document"; path and hint default to absent.
struct Refusal {
    std::string name;
    std::string document;
    std::optional<int64_t> event_capacity;
    std::string message;
    // What travels beside the text; a validation refusal also has its parts apart.
    std::string code = "document";
    std::optional<std::string> path = std::nullopt;
    std::string reason = {};
    std::optional<std::string> hint = std::nullopt;
};

class EngineRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(EngineRefusal, IsInvalidWithTheExactTextAndItsParts) {
    const Refusal& refusal = GetParam();
    auto engine = Engine::create(refusal.document, refusal.event_capacity);
    ASSERT_FALSE(engine.has_value());
    const Error& error = engine.error();
    EXPECT_EQ(error.message, refusal.message);
    EXPECT_EQ(error.kind, ErrorKind::Invalid);
    EXPECT_EQ(error.code, refusal.code);
    EXPECT_EQ(error.path, refusal.path);
    // A validation refusal's message is path, ": ", reason, a space and hint. For NoProxies:
    // "proxies" + ": " + "at least one proxy is required." + " " + "Add a proxy…".
    EXPECT_EQ(error.reason, refusal.reason.empty() ? refusal.message : refusal.reason);
    EXPECT_EQ(error.hint, refusal.hint);
    // Construction refusals carry neither a line nor a place; lines belong to reader errors and
    // places to start failures.
    EXPECT_EQ(error.line, std::nullopt);
    EXPECT_EQ(error.place, std::nullopt);
}

// The final lambda names each instantiation after Refusal::name, so names must stay unique and use
// only letters, digits and underscores. Cases with code "argument" are the capacity refusals;
// SchemaVersionZero passes a valid capacity of 1024 so that the version check is what fires.
INSTANTIATE_TEST_SUITE_P(
    Construction, EngineRefusal,
    testing::Values(
        Refusal{"ZeroCapacity", std::string(kRun), 0, "event_capacity must be at least 1",
                "argument"},
        Refusal{"NegativeCapacity", std::string(kRun), -5, "event_capacity must be at least 1",
                "argument"},
        // The capacity is looked at before the document is read.
        Refusal{"CapacityBeforeDocument", "{", 0, "event_capacity must be at least 1",
                "argument"},
        Refusal{"LowestCapacity", "not json", std::numeric_limits<int64_t>::min(),
                "event_capacity must be at least 1", "argument"},
        // The version is looked at before validation: this run has no proxies at all.
        Refusal{"SchemaVersionTwo", R"({"schema_version":2,"name":"n","proxies":[],"phases":[]})",
                std::nullopt, "schema version mismatch: expected 1, got 2", "document",
                "schema_version"},
        Refusal{"SchemaVersionZero", one_phase_run("[]", 0), 1024,
                "schema version mismatch: expected 1, got 0", "document", "schema_version"},
        Refusal{"NoProxies", R"({"schema_version":1,"name":"n","proxies":[],"phases":[]})",
                std::nullopt,
                "proxies: at least one proxy is required. Add a proxy with a listen address and "
                "an upstream address.",
                "document", "proxies", "at least one proxy is required.",
                "Add a proxy with a listen address and an upstream address."},
        Refusal{"JitterRange",
                one_phase_run(R"([{"type":"jitter","flow":"both","min_delay_ms":50,)"
                              R"("max_delay_ms":10,"probability":0.5}])"),
                std::nullopt,
                "phases[0].proxies[0].faults[0]: minimum delay 50ms is greater than maximum "
                "delay 10ms. Make min_delay_ms less than or equal to max_delay_ms.",
                "document", "phases[0].proxies[0].faults[0]",
                "minimum delay 50ms is greater than maximum delay 10ms.",
                "Make min_delay_ms less than or equal to max_delay_ms."},
        Refusal{"ZeroBandwidth",
                one_phase_run(R"([{"type":"bandwidth","flow":"both","bytes_per_second":0}])"), 7,
                "phases[0].proxies[0].faults[0].bytes_per_second: bandwidth must be greater than "
                "zero. Use the number of bytes allowed per second.",
                "document", "phases[0].proxies[0].faults[0].bytes_per_second",
                "bandwidth must be greater than zero.",
                "Use the number of bytes allowed per second."}),
    [](const testing::TestParamInfo<Refusal>& info) { return info.param.name; });

// Reader refusals reach the caller as the reader wrote them, position included.
TEST(EngineCreate, ReaderRefusalsKeepTheReaderText) {
    // Each document fails in a different way: empty input, an object with no fields, a proxy
    // without a protocol, an unknown fault type, and a valid run followed by stray text.
    const std::string documents[] = {
        "",
        "{}",
        R"({"schema_version":1,"name":"n","proxies":[{"name":"db","listen":"a","upstream":"b"}],)"
        R"("phases":[]})",
        one_phase_run(R"([{"type":"teleport"}])"),
        std::string(kRun) + " x",
    };
    for (const auto& document : documents) {
        // The expected error comes from the reader itself, so the test pins how the binding maps
        // it, not the reader's wording; the assert also confirms each document really is refused.
        auto expected = model::read_run(document);
        ASSERT_FALSE(expected.has_value()) << document;
        auto engine = Engine::create(document, std::nullopt);
        ASSERT_FALSE(engine.has_value()) << document;
        // Error::document keeps the reader's display text as message, its bare message as reason,
        // and its line and column, as the following checks spell out.
        EXPECT_EQ(engine.error(), Error::document(expected.error()));
        EXPECT_EQ(engine.error().message, expected.error().display());
        EXPECT_EQ(engine.error().reason, expected.error().message);
        EXPECT_EQ(engine.error().line, expected.error().line);
        EXPECT_EQ(engine.error().column, expected.error().column);
        EXPECT_EQ(engine.error().code, "document");
        EXPECT_EQ(engine.error().kind, ErrorKind::Invalid);
        // Every one of these texts carries a position, even the empty document's.
        EXPECT_NE(engine.error().message.find(" at line "), std::string::npos)
            << engine.error().message;
    }
}

TEST(ErrorFromEngine, PhaseErrorsArePhaseStateAndTheRestRuntime) {
    using E = engine::EngineError;
    // A fixed, well-formed id, so expected messages can embed its text form.
    auto id = *model::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
    const std::string text = id.to_string();
    struct Expected {
        std::string message;
        ErrorKind kind;
    };
    struct Case {
        E error;
        Expected expected;
    };
    // Only the three phase errors map to PhaseState; every other error in this table is Runtime.
    const Case cases[] = {
        {E::UnknownPhase{id}, {"phase " + text + " does not exist", ErrorKind::PhaseState}},
        {E::PhaseImmutable{id, "stopped"},
         {"phase " + text + " is stopped and can no longer be changed", ErrorKind::PhaseState}},
        {E::PhaseNotRunning{id}, {"phase " + text + " is not running", ErrorKind::PhaseState}},
        {E::ControlAlreadyActive{},
         {"a run or adaptive phase is already controlling this engine", ErrorKind::Runtime}},
        {E::UnknownProxy{"db"}, {"proxy \"db\" is not configured", ErrorKind::Runtime}},
        {E::MissedPhaseTransitions{3},
         {"missed 3 phase transitions because the transition consumer fell behind",
          ErrorKind::Runtime}},
        {E::ObservationRecorderStopped{},
         {"transport observation recorder stopped unexpectedly", ErrorKind::Runtime}},
    };
    for (const auto& c : cases) {
        Error error = Error::from_engine(c.error);
        EXPECT_EQ(error.message, c.expected.message);
        EXPECT_EQ(error.kind, c.expected.kind) << c.expected.message;
        // The binding's code is taken unchanged from the engine error's own code().
        EXPECT_EQ(error.code, c.error.code()) << c.expected.message;
    }
    EXPECT_EQ(Error::from_engine(E::UnknownPhase{id}).code, "unknown-phase");
    // Io errors get the code "io"; EADDRINUSE is simply an errno that builds one.
    EXPECT_EQ(Error::from_engine(E::Io{engine::IoError::from_errno(EADDRINUSE)}).code, "io");

    // A validation refusal inside the engine's error keeps its parts; a start failure its proxy.
    auto valid = model::validate_range("faults[0]", 50, 10);
    // validate_range refuses because the minimum 50 is above the maximum 10, the same case as the
    // JitterRange refusal.
    ASSERT_FALSE(valid.has_value());
    Error invalid = Error::from_engine(E::InvalidConfiguration{valid.error()});
    EXPECT_EQ(invalid.code, "invalid-configuration");
    EXPECT_EQ(invalid.path, valid.error().path());
    EXPECT_EQ(invalid.reason, valid.error().message());
    EXPECT_EQ(invalid.hint, valid.error().hint());
    Error bind = Error::from_engine(
        E(E::Io{engine::IoError::from_errno(EADDRINUSE)}).at({"db", "127.0.0.1:5432"}));
    EXPECT_EQ(bind.place, (E::Place{"db", "127.0.0.1:5432"}));
    EXPECT_EQ(bind.message, E(E::Io{engine::IoError::from_errno(EADDRINUSE)}).display());
}

// What `start` or a timed run would refuse without touching the network is refused by the check
// with the engine's own text, the place in the document and, for a start, the proxy.
TEST(CheckDocument, RefusesWhatStartWouldBeforeTheNetwork) {
    // Builds a document from raw proxies and phases text, so each case can bend one part.
    auto run = [](std::string_view proxies, std::string_view phases) {
        return R"({"schema_version":1,"name":"n","proxies":)" + std::string(proxies) +
               R"(,"phases":)" + std::string(phases) + "}";
    };
    const std::string tcp =
        R"([{"name":"db","protocol":"tcp","listen":"127.0.0.1:0","upstream":"db:5432"}])";
    const std::string dns = R"({"type":"dns","case":"refused"})";
    struct Case {
        std::string document;
        std::string message;
        std::string code;
        std::string path;
    };
    // The listen addresses fail because one lacks a port and the other names a host instead of an
    // address. The DNS fault fails on a tcp proxy, in the first phase and in a later one.
    const Case cases[] = {
        {run(R"([{"name":"db","protocol":"tcp","listen":"127.0.0.1","upstream":"db:5432"}])",
             R"([{"name":"p","proxies":[]}])"),
         "invalid listen address '127.0.0.1': invalid socket address syntax",
         "invalid-listen-address", "proxies[0].listen"},
        {run(R"([{"name":"db","protocol":"tcp","listen":"localhost:0","upstream":"db:5432"}])",
             R"([{"name":"p","proxies":[]}])"),
         "invalid listen address 'localhost:0': invalid socket address syntax",
         "invalid-listen-address", "proxies[0].listen"},
        {run(tcp, R"([{"name":"p","proxies":[{"proxy":"db","faults":[)" + dns + "]}]}]"),
         "invalid fault configuration: fault Dns { case: Refused, delay_ms: None } is not "
         "supported by tcp proxies",
         "invalid-fault-config", "phases[0].proxies[0].faults"},
        // A later phase of a timed run, which start alone would not see.
        {run(tcp, R"([{"name":"a","duration":"1s","proxies":[]},)"
                  R"({"name":"b","proxies":[{"proxy":"db","faults":[)" +
                      dns + "]}]}]"),
         "invalid fault configuration: fault Dns { case: Refused, delay_ms: None } is not "
         "supported by tcp proxies",
         "invalid-fault-config", "phases[1].proxies[0].faults"},
    };
    for (const auto& c : cases) {
        // Construction accepts every case, so each refusal comes only from the deeper check.
        ASSERT_TRUE(Engine::create(c.document, std::nullopt).has_value()) << c.document;
        auto checked = check_document(c.document);
        ASSERT_FALSE(checked.has_value()) << c.document;
        const Error& error = checked.error();
        EXPECT_EQ(error.message, c.message);
        EXPECT_EQ(error.kind, ErrorKind::Invalid);
        EXPECT_EQ(error.code, c.code);
        EXPECT_EQ(error.path, c.path);
        // Every case involves proxy db, so the check attaches it as the place.
        ASSERT_TRUE(error.place.has_value());
        EXPECT_EQ(error.place->proxy, "db");
    }
    // What construction refuses, the check refuses the same way; a sound run passes.
    auto unread = check_document("{");
    ASSERT_FALSE(unread.has_value());
    // An unreadable document gives exactly the error construction gives.
    EXPECT_EQ(unread.error(), Engine::create("{", std::nullopt).error());
    EXPECT_TRUE(check_document(kRun).has_value());
}

}  // namespace
}  // namespace ostrel::binding
