#pragma once

// What each fault does to one datagram of a UDP exchange. The UDP proxy walks the current fault
// set for every request and response and waits out or drops as each step says; each fault kind
// decides its own step in its own file, beside its stream layer.

#include <chrono>
#include <expected>
#include <optional>

#include "ostrel-engine/error.hpp"
#include "ostrel-engine/metrics.hpp"
#include "ostrel-model/fault.hpp"

namespace ostrel::engine {

// A delay to wait out before the datagram goes on, or the datagram's drop.
struct DatagramStep {
    std::chrono::nanoseconds delay{0};
    bool drop = false;
};

// None when the fault leaves datagrams going `side` alone: its flow does not act on that side,
// its kind has no datagram step (bandwidth, connection resets, DNS answers), or its draw
// decided against acting. A step that acts has already been counted in `metrics`.
using DatagramStepResult = std::expected<std::optional<DatagramStep>, EngineError>;

DatagramStepResult datagram_step(const model::FaultSpec& fault, Side side,
                                 TransportMetrics& metrics);

// The steps of the kinds that have one, in their own files.
DatagramStepResult latency_datagram_step(const model::LatencyFault& fault, Side side,
                                         TransportMetrics& metrics);
DatagramStepResult jitter_datagram_step(const model::JitterFault& fault, Side side,
                                        TransportMetrics& metrics);
DatagramStepResult blackhole_datagram_step(const model::BlackholeFault& fault, Side side,
                                           TransportMetrics& metrics);

}  // namespace ostrel::engine
