/*
 * Tests datagram_step, which turns one fault spec and the side a datagram travels toward into a
 * decision for the UDP proxy. The decision is an error for a fault that cannot be applied, nothing
 * when the datagram passes untouched, or a step carrying a delay or a drop. Each call also records
 * what it applied in the TransportMetrics passed in. The tests read the fault record and
 * impacted() to prove counters rise only when a step is returned. The helpers build latency from a
 * uniform distribution whose two ends are equal, which makes the sampled delay exact.
 */
#include "ostrel-engine/faults/datagram.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace ostrel::engine {
namespace {

using namespace std::chrono_literals;
using model::TrafficFlow;

// Each call makes its own LiveMetrics, so metrics from separate calls share no counters.
TransportMetrics udp_metrics() {
    return TransportMetrics(model::TransportProtocol::Udp, std::make_shared<LiveMetrics>());
}

model::FaultSpec latency(TrafficFlow flow, double ms) {
    return {model::LatencyFault{flow, {model::UniformDistribution{ms, ms}}}};
}
model::FaultSpec jitter(TrafficFlow flow, double min_ms, double max_ms, double probability) {
    return {model::JitterFault{flow, min_ms, max_ms, probability}};
}
model::FaultSpec blackhole(TrafficFlow flow) {
    return {model::BlackholeFault{flow}};
}

// Each kind's step for a datagram going each way: what it asks of the proxy, and what it counts.
TEST(DatagramStep, EachKindActsOnTheSidesItsFlowNames) {
    // latency, jitter and blackholes are the expected counts after one call; aggregate
    // initialisation lets a case give only the leading counts and leave the rest zero.
    struct Case {
        std::string name;
        model::FaultSpec fault;
        Side side;
        std::optional<DatagramStep> expected;  // none: the datagram is left alone
        uint64_t latency = 0, jitter = 0, blackholes = 0;
    };
    // Bandwidth, connection reset and dns leave a datagram alone on either side here. Jitter with
    // probability 0 never fires; with probability 1 and equal ends it delays by exactly that end.
    const Case cases[] = {
        {"latency to-client on a response", latency(TrafficFlow::ToClient, 20), Side::ToClient,
         DatagramStep{.delay = 20ms}, 1},
        {"latency to-client on a request", latency(TrafficFlow::ToClient, 20), Side::ToUpstream,
         std::nullopt},
        {"latency both on a request", latency(TrafficFlow::Both, 5), Side::ToUpstream,
         DatagramStep{.delay = 5ms}, 1},
        {"jitter that always applies, with equal ends", jitter(TrafficFlow::Both, 7, 7, 1),
         Side::ToClient, DatagramStep{.delay = 7ms}, 0, 1},
        {"jitter that never applies", jitter(TrafficFlow::Both, 7, 7, 0), Side::ToClient,
         std::nullopt},
        {"jitter to-upstream on a response", jitter(TrafficFlow::ToUpstream, 7, 7, 1),
         Side::ToClient, std::nullopt},
        {"blackhole to-upstream on a request", blackhole(TrafficFlow::ToUpstream),
         Side::ToUpstream, DatagramStep{.drop = true}, 0, 0, 1},
        {"blackhole to-upstream on a response", blackhole(TrafficFlow::ToUpstream),
         Side::ToClient, std::nullopt},
        {"bandwidth", {model::BandwidthFault{TrafficFlow::Both, 1}}, Side::ToClient,
         std::nullopt},
        {"connection reset", {model::ConnectionResetFault{TrafficFlow::Both, 1}},
         Side::ToUpstream, std::nullopt},
        {"dns", {model::DnsFault{model::DnsCase::Refused, std::nullopt}}, Side::ToUpstream,
         std::nullopt},
    };
    for (const auto& c : cases) {
        TransportMetrics metrics = udp_metrics();
        auto step = datagram_step(c.fault, c.side, metrics);
        // The outer expected holds an error only for a fault that cannot be applied, and none of
        // these cases is one.
        ASSERT_TRUE(step.has_value()) << c.name;
        ASSERT_EQ(step->has_value(), c.expected.has_value()) << c.name;
        if (c.expected) {
            EXPECT_EQ((*step)->delay, c.expected->delay) << c.name;
            EXPECT_EQ((*step)->drop, c.expected->drop) << c.name;
        }
        const model::FaultRecord record = metrics.fault_record();
        EXPECT_EQ(record.latency.applications, c.latency) << c.name;
        EXPECT_EQ(record.jitter.applications, c.jitter) << c.name;
        EXPECT_EQ(record.blackhole_activations, c.blackholes) << c.name;
        // impacted must be true exactly when a step was returned.
        EXPECT_EQ(metrics.impacted(), c.expected.has_value()) << c.name;
    }
}

// The delay is drawn from [min, max): over 1000 draws between 10 and 20 ms, none may reach 20 ms,
// and each draw counts one jitter application.
TEST(DatagramStep, JitterDrawsFromItsRangeWithoutTheTop) {
    TransportMetrics metrics = udp_metrics();
    for (int i = 0; i < 1000; ++i) {
        auto step = datagram_step(jitter(TrafficFlow::Both, 10, 20, 1), Side::ToClient, metrics);
        ASSERT_TRUE(step.has_value() && step->has_value());
        EXPECT_GE((*step)->delay, 10ms);
        EXPECT_LT((*step)->delay, 20ms);
    }
    EXPECT_EQ(metrics.fault_record().jitter.applications, 1000u);
}

TEST(DatagramStep, ALatencyWhoseDistributionCannotBeSampledIsAnError) {
    TransportMetrics metrics = udp_metrics();
    // A uniform distribution whose minimum 5 is above its maximum 1 cannot be sampled.
    model::FaultSpec bad{model::LatencyFault{
        TrafficFlow::Both, {model::UniformDistribution{5, 1}}}};
    auto step = datagram_step(bad, Side::ToUpstream, metrics);
    ASSERT_FALSE(step.has_value());
    EXPECT_TRUE(step.error().is<EngineError::InvalidFaultConfig>()) << step.error().display();
    // A failed step leaves the metrics untouched.
    EXPECT_FALSE(metrics.impacted());
}

}  // namespace
}  // namespace ostrel::engine
