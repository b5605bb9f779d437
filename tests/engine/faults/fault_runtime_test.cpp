/*
 * Checks how fault specs become a FaultChain and how FaultRuntime holds the current set of active
 * faults. FaultChain::from_specs validates each spec in list order and builds one injector per
 * non-DNS fault. FaultRuntime::create validates the whole list before checking protocol support,
 * while prepare_specs checks support first. prepare_specs builds a new ActiveFaults set without
 * touching the current one, and install swaps that set in, cancelling the previous set's token,
 * and copies of the runtime see the change. A threaded test checks that readers only ever see
 * whole sets, whose chain length matches their spec count.
 */
#include "ostrel-engine/faults/runtime.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "tests/engine/faults/loopback.hpp"

namespace ostrel::engine {
namespace {

using namespace fault_test;
using model::FaultSpec;
using model::TrafficFlow;

// Prefix of every InvalidFaultConfig display; each expected message below is compared as this
// prefix plus the case's text.
const std::string kInvalidFault = "invalid fault configuration: ";

// A nullopt delay shows up as "None" in a spec's display, as the support-check messages below
// expect.
FaultSpec dns(model::DnsCase c, std::optional<uint64_t> delay_ms) {
    return {model::DnsFault{c, delay_ms}};
}

// Unlike latency(), whose two bounds are checked as a uniform distribution, this gives a normal
// distribution, so the stddev check can be reached.
FaultSpec normal_latency(double mean_ms, double stddev_ms) {
    return {
        model::LatencyFault{TrafficFlow::Both, {model::NormalDistribution{mean_ms, stddev_ms}}}};
}

// Returns an empty string when the chain builds, so a case that wrongly succeeds fails the
// EXPECT_EQ with a readable diff rather than a crash; on failure it also checks the error kind.
std::string chain_error(const std::vector<FaultSpec>& specs) {
    auto chain = FaultChain::from_specs(specs);
    if (chain) return "";
    EXPECT_TRUE(chain.error().is<EngineError::InvalidFaultConfig>());
    return chain.error().display();
}

TEST(FaultChainTest, RefusesFaultsItCannotBuild) {
    // An infinite bound is one of the values the jitter range and the normal stddev checks must
    // reject.
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // Shared by every range case: reversed bounds (5 > 4), a negative low bound, and an infinite
    // high bound all give this one message.
    const std::string range = "jitter delay range must be finite, non-negative, and ordered";
    struct Case {
        std::vector<FaultSpec> specs;
        std::string message;
    } cases[] = {
        {{connection_reset(TrafficFlow::Both, 1.5)},
         "connection-reset probability must be between zero and one"},
        {{connection_reset(TrafficFlow::Both, -0.1)},
         "connection-reset probability must be between zero and one"},
        {{jitter(TrafficFlow::Both, 1, 2, 1.01)},
         "jitter probability must be between zero and one"},
        {{jitter(TrafficFlow::Both, 1, 2, std::numeric_limits<double>::quiet_NaN())},
         "jitter probability must be between zero and one"},
        {{jitter(TrafficFlow::Both, 5, 4, 0.5)}, range},
        {{jitter(TrafficFlow::Both, -1, 4, 0.5)}, range},
        {{jitter(TrafficFlow::Both, 0, kInf, 0.5)}, range},
        // The range is checked before the probability.
        {{jitter(TrafficFlow::Both, 5, 4, 2)}, range},
        {{bandwidth(TrafficFlow::Both, 0)}, "bandwidth must be greater than zero"},
        {{latency(TrafficFlow::Both, 5, 4)},
         "low > high (or equal if exclusive) in uniform distribution"},
        {{normal_latency(0, kInf)},
         "variation parameter is non-finite in (log)normal distribution"},
        // The first failure in list order wins.
        {{blackhole(TrafficFlow::Both), bandwidth(TrafficFlow::Both, 0),
          connection_reset(TrafficFlow::Both, 1.5)},
         "bandwidth must be greater than zero"},
    };
    // SCOPED_TRACE tags any failure with the expected message, since the cases have no names.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(chain_error(c.specs), kInvalidFault + c.message);
    }
}

// Four specs, two of them DNS, give exactly two injectors; the DNS specs add none.
TEST(FaultChainTest, HasOneInjectorPerNonDnsFaultInOrder) {
    auto chain = FaultChain::from_specs(std::vector<FaultSpec>{
        dns(model::DnsCase::Refused, std::nullopt), latency(TrafficFlow::Both, 1, 2),
        dns(model::DnsCase::Delay, 250), blackhole(TrafficFlow::ToClient)});
    ASSERT_TRUE(chain.has_value());
    EXPECT_EQ(chain->size(), 2u);
    // An empty list cannot fail, so the result is dereferenced directly.
    EXPECT_TRUE(FaultChain::from_specs({})->empty());
}

// On udp, bandwidth and connection reset are refused; on tcp, DNS is refused. When several are
// refused, the first in list order is the one named, as the third case shows.
TEST(FaultRuntimeTest, SupportCheckNamesTheFaultAndTheProtocol) {
    struct Case {
        bool udp;
        std::vector<FaultSpec> specs;
        std::string message;  // empty: supported
    } cases[] = {
        {true,
         {bandwidth(TrafficFlow::Both, 1000)},
         "fault Bandwidth { bytes_per_second: 1000, flow: Both } is not supported by udp proxies"},
        {false,
         {dns(model::DnsCase::Refused, std::nullopt)},
         "fault Dns { case: Refused, delay_ms: None } is not supported by tcp proxies"},
        {true,
         {latency(TrafficFlow::Both, 1, 2), connection_reset(TrafficFlow::ToClient, 0.5),
          bandwidth(TrafficFlow::Both, 1000)},
         "fault ConnectionReset { probability: 0.5, flow: ToClient } is not supported by udp "
         "proxies"},
        {true,
         {latency(TrafficFlow::Both, 1, 2), jitter(TrafficFlow::ToClient, 1, 2, 0.5),
          blackhole(TrafficFlow::Both), dns(model::DnsCase::NxDomain, 10)},
         ""},
        {false,
         {latency(TrafficFlow::Both, 1, 2), jitter(TrafficFlow::ToClient, 1, 2, 0.5),
          bandwidth(TrafficFlow::Both, 1000), blackhole(TrafficFlow::Both),
          connection_reset(TrafficFlow::Both, 0.5)},
         ""},
    };
    // Each case runs through both create and prepare_specs on an empty runtime, and the two must
    // agree on success and on the message.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        auto created = FaultRuntime::create(c.specs, c.udp);
        // An empty list holds nothing unsupported, so this runtime must build on either protocol.
        auto empty = FaultRuntime::create({}, c.udp);
        ASSERT_TRUE(empty.has_value());
        auto prepared = empty->prepare_specs(c.specs);
        if (c.message.empty()) {
            EXPECT_TRUE(created.has_value());
            EXPECT_TRUE(prepared.has_value());
            continue;
        }
        ASSERT_FALSE(created.has_value());
        ASSERT_FALSE(prepared.has_value());
        EXPECT_EQ(created.error().display(), kInvalidFault + c.message);
        EXPECT_EQ(prepared.error().display(), kInvalidFault + c.message);
    }
}

// DNS is supported on udp but yields no injector, so the chain is empty while the set still keeps
// the spec list as given and a live token.
TEST(FaultRuntimeTest, DnsOnlyListGivesAnEmptyChainOnUdp) {
    const std::vector<FaultSpec> specs = {dns(model::DnsCase::ServFail, std::nullopt)};
    auto runtime = FaultRuntime::create(specs, true);
    ASSERT_TRUE(runtime.has_value());
    EXPECT_TRUE(runtime->udp());
    auto set = runtime->current();
    EXPECT_TRUE(set->chain.empty());
    EXPECT_EQ(set->specs, specs);
    EXPECT_FALSE(set->token.is_cancelled());
}

// The list is refused on udp for its bandwidth fault and is also invalid for its zero rate, so
// each entry point shows which check it runs first.
TEST(FaultRuntimeTest, CreateValidatesFirstAndPrepareChecksSupportFirst) {
    // Unsupported on udp and invalid (a zero bandwidth) at the same time.
    const std::vector<FaultSpec> specs = {blackhole(TrafficFlow::Both),
                                          bandwidth(TrafficFlow::Both, 0)};
    auto created = FaultRuntime::create(specs, true);
    ASSERT_FALSE(created.has_value());
    ASSERT_TRUE(created.error().is<EngineError::InvalidConfiguration>());
    // kind() holds a variant; its validation error points at the failing spec by index, here the
    // second one.
    const auto& validation = std::get<EngineError::InvalidConfiguration>(created.error().kind());
    EXPECT_EQ(validation.error.path(), "faults[1].bytes_per_second");
    // Validation errors use their own "invalid configuration: " prefix, not kInvalidFault.
    EXPECT_EQ(created.error().display(), "invalid configuration: " + validation.error.display());

    auto runtime = FaultRuntime::create({}, true);
    ASSERT_TRUE(runtime.has_value());
    // prepare_specs checks support before validation, so the zero rate shows up inside the support
    // message instead of being rejected as invalid.
    auto prepared = runtime->prepare_specs(specs);
    ASSERT_FALSE(prepared.has_value());
    EXPECT_EQ(prepared.error().display(),
              kInvalidFault +
                  "fault Bandwidth { bytes_per_second: 0, flow: Both } is not supported by udp "
                  "proxies");

    // On tcp the same list is supported, and both report the validation error.
    auto tcp = FaultRuntime::create({}, false);
    ASSERT_TRUE(tcp.has_value());
    // With support satisfied on tcp, prepare_specs reaches validation and reports the same error
    // kind as create.
    auto invalid = tcp->prepare_specs(specs);
    ASSERT_FALSE(invalid.has_value());
    EXPECT_TRUE(invalid.error().is<EngineError::InvalidConfiguration>());
}

TEST(FaultRuntimeTest, InstallSwapsTheSetAndCancelsTheOldToken) {
    auto runtime =
        FaultRuntime::create(std::vector<FaultSpec>{latency(TrafficFlow::Both, 1, 2)}, false);
    ASSERT_TRUE(runtime.has_value());
    // The copy shares the runtime's current-set slot: after the install below, it returns the new
    // set too.
    const FaultRuntime copy = *runtime;
    const auto first = runtime->current();
    EXPECT_EQ(first->chain.size(), 1u);

    auto next = runtime->prepare_specs(std::vector<FaultSpec>{blackhole(TrafficFlow::Both)});
    ASSERT_TRUE(next.has_value());
    // Preparing touches nothing; a failed preparation neither.
    EXPECT_EQ(runtime->current(), first);
    // A zero bandwidth fails to prepare; the failure must also leave the current set and its token
    // untouched.
    EXPECT_FALSE(runtime->prepare_specs(std::vector<FaultSpec>{bandwidth(TrafficFlow::Both, 0)}));
    EXPECT_EQ(runtime->current(), first);
    EXPECT_FALSE(first->token.is_cancelled());

    // install makes next the current set and cancels the token of the set it replaced.
    runtime->install(*next);
    EXPECT_EQ(runtime->current(), *next);
    EXPECT_EQ(copy.current(), *next);
    EXPECT_TRUE(first->token.is_cancelled());
    EXPECT_FALSE((*next)->token.is_cancelled());

    // The current set installed again replaces nothing: connections built from it stay as
    // they are, rather than finding their set replaced by itself.
    runtime->install(*next);
    EXPECT_EQ(runtime->current(), *next);
    EXPECT_FALSE((*next)->token.is_cancelled());
}

// A reader thread polls current() while the main thread installs 20000 times; a torn swap would
// pair a chain with a spec list of a different length.
TEST(FaultRuntimeTest, ConcurrentInstallsAndReadsSeeWholeSets) {
    auto runtime = FaultRuntime::create({}, false);
    ASSERT_TRUE(runtime.has_value());
    std::vector<std::shared_ptr<const ActiveFaults>> sets;
    // n runs 0 to 3, so set n holds n blackholes and a chain of size n.
    for (size_t n = 0; n < 4; ++n) {
        std::vector<FaultSpec> specs(n, blackhole(TrafficFlow::Both));
        sets.push_back(*runtime->prepare_specs(specs));
    }
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load()) {
            auto set = runtime->current();
            // Chain size equals spec count only if the reader got one whole set.
            ASSERT_EQ(set->chain.size(), set->specs.size());
        }
    });
    for (int i = 0; i < 20000; ++i) {
        // Preparing again from the stored specs gives a fresh set object each time, so every
        // install replaces the current set and cancels the old token; the last one installed stays
        // live.
        runtime->install(*runtime->prepare_specs(sets[i % 4]->specs));
    }
    stop.store(true);
    reader.join();
    EXPECT_FALSE(runtime->current()->token.is_cancelled());
}

}  // namespace
}  // namespace ostrel::engine
