#pragma once

// A dns fault answers a UDP query in the upstream's place, after its own delay, or never (the
// "timeout" case). Only the first dns fault of a set acts; a datagram that is no answerable
// query goes to the upstream unchanged.

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>

#include "ostrel-engine/faults/dns_message.hpp"
#include "ostrel-engine/faults/runtime.hpp"
#include "ostrel-engine/metrics.hpp"

namespace ostrel::engine {

// What the set's dns fault does to one request.
struct DnsStep {
    std::chrono::nanoseconds delay{0};  // waited out first
    bool drop = false;                  // no answer, and nothing sent upstream
    // Sent to the client in place of the upstream's answer after the delay; none (and no drop)
    // for a request that cannot be answered, which goes on to the upstream.
    std::optional<DnsMessage> answer;
};

// None when the set holds no dns fault. A step, once taken, is counted in `metrics` as the
// exchange's DNS intervention.
std::optional<DnsStep> dns_step(const ActiveFaults& set, std::span<const std::byte> request,
                                TransportMetrics& metrics);

// The set's dns fault when it answers at once and nothing else in the set could delay or drop
// the query or its answer: no delay of its own, a case that answers, no latency, jitter or
// blackhole. The receive loop then answers a query itself (dns_fault_answer), with no exchange
// task of its own.
const model::DnsFault* immediate_dns_fault(const ActiveFaults& set);

}  // namespace ostrel::engine
