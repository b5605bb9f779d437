/*
 * Turns the active fault set's DNS fault into the step for one query. dns_step takes the first DNS
 * fault in the set, counts the intervention, and sets a delay, a drop for the timeout case, or an
 * answer built from the request. immediate_dns_fault checks whether the whole set lets that answer
 * be sent with no wait at all.
 */
#include "ostrel-engine/faults/dns.hpp"

#include <variant>

#include "ostrel-engine/faults/delay.hpp"

namespace ostrel::engine {

namespace {

const model::DnsFault* first_dns_fault(const ActiveFaults& set) {
    for (const model::FaultSpec& fault : set.specs) {
        if (const auto* dns = std::get_if<model::DnsFault>(&fault.kind)) return dns;
    }
    return nullptr;
}

std::chrono::nanoseconds millis(uint64_t ms) {
    constexpr uint64_t kMaxMillis = static_cast<uint64_t>(kMaxDelay.count()) / 1'000'000;
    // Saturates at kMaxDelay, which also keeps the uint64_t-to-int64_t cast from overflowing.
    if (ms >= kMaxMillis) return kMaxDelay;
    return std::chrono::milliseconds(static_cast<int64_t>(ms));
}

}  // namespace

std::optional<DnsStep> dns_step(const ActiveFaults& set, std::span<const std::byte> request,
                                TransportMetrics& metrics) {
    const model::DnsFault* dns = first_dns_fault(set);
    if (dns == nullptr) return std::nullopt;
    metrics.mark_impacted();
    metrics.dns_intervention();
    DnsStep step;
    // Without delay_ms the step has no delay, even for the Delay case.
    if (dns->delay_ms) step.delay = millis(*dns->delay_ms);
    if (dns->dns_case == model::DnsCase::Timeout) {
        step.drop = true;
    } else {
        // The answer can still be none for a request that cannot be parsed. The step then neither
        // drops nor answers, and the query is forwarded.
        step.answer = dns_fault_answer(dns->dns_case, request);
    }
    return step;
}

const model::DnsFault* immediate_dns_fault(const ActiveFaults& set) {
    const model::DnsFault* dns = nullptr;
    for (const model::FaultSpec& fault : set.specs) {
        if (std::holds_alternative<model::LatencyFault>(fault.kind) ||
            std::holds_alternative<model::JitterFault>(fault.kind) ||
            std::holds_alternative<model::BlackholeFault>(fault.kind)) {
            // Any latency, jitter or blackhole anywhere in the set, even after the DNS fault,
            // rules out answering at once.
            return nullptr;
        }
        // Only the first DNS fault is kept, which matches the fault that dns_step would use.
        if (dns == nullptr) dns = std::get_if<model::DnsFault>(&fault.kind);
    }
    // Delay and Timeout produce no answer, so they cannot be answered at once.
    if (dns == nullptr || dns->delay_ms || dns->dns_case == model::DnsCase::Delay ||
        dns->dns_case == model::DnsCase::Timeout) {
        return nullptr;
    }
    return dns;
}

}  // namespace ostrel::engine
