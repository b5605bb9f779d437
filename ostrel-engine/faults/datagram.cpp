/*
 * Picks the datagram step of a fault by its kind and returns that kind's result unchanged.
 * Latency, jitter and blackhole each have a step; any other kind yields none.
 */
#include "ostrel-engine/faults/datagram.hpp"

#include <variant>

namespace ostrel::engine {

DatagramStepResult datagram_step(const model::FaultSpec& fault, Side side,
                                 TransportMetrics& metrics) {
    if (const auto* latency = std::get_if<model::LatencyFault>(&fault.kind)) {
        return latency_datagram_step(*latency, side, metrics);
    }
    if (const auto* jitter = std::get_if<model::JitterFault>(&fault.kind)) {
        return jitter_datagram_step(*jitter, side, metrics);
    }
    if (const auto* blackhole = std::get_if<model::BlackholeFault>(&fault.kind)) {
        return blackhole_datagram_step(*blackhole, side, metrics);
    }
    return std::nullopt;
}

}  // namespace ostrel::engine
