/*
 * Builds the jitter fault's stream layer and its per-datagram step. JitterInjector wraps each
 * connection's stream in a JitterStream with a seed of its own. On each acting side, a read or
 * write first runs must_wait. must_wait draws against the probability and, when the fault acts,
 * samples a delay, records it in the metrics and starts that side's PendingDelay. The operation
 * then waits the delay out and goes on to the inner stream. settle clears the side's decision
 * after every result except operation_aborted, so a retried operation neither draws again nor
 * loses the delay it already started.
 */
#include "ostrel-engine/faults/jitter.hpp"

#include "ostrel-engine/faults/datagram.hpp"

namespace ostrel::engine {

bool jitter_applies(double probability, Xoshiro256& generator) noexcept {
    // The draw lies in [0, 1), so with probability 0.25 a draw of 0.2 acts and a draw of 0.25 does
    // not.
    return generator.unit_closed_open() < probability;
}

JitterStream::JitterStream(std::unique_ptr<Bidirectional> inner, StreamContext& ctx,
                           DelaySampler sampler, double probability, model::TrafficFlow flow,
                           uint64_t seed)
    : FaultLayer(std::move(inner), ctx, flow),
      sampler_(sampler),
      probability_(probability),
      generator_(seed) {}

// Jitter looks at neither buffer space nor data length: every operation on an acting side
// takes the step.
asio::awaitable<IoResult> JitterStream::read(std::span<std::byte> buffer) {
    // The inner stream's awaitable is returned as it is, so a side the fault does not act on adds
    // no coroutine frame of its own.
    if (!acts_on_read_) return inner_->read(buffer);
    return jittered_read(buffer);
}

asio::awaitable<IoResult> JitterStream::write(std::span<const std::byte> data) {
    if (!acts_on_write_) return inner_->write(data);
    return jittered_write(data);
}

asio::awaitable<IoResult> JitterStream::jittered_read(std::span<std::byte> buffer) {
    if (must_wait(Side::ToUpstream)) {
        if (auto ec = co_await read_.delay.wait(ctx_, Side::ToUpstream)) {
            co_return std::unexpected(ec);
        }
        // Marked only after the wait succeeds: an aborted wait leaves decided false while the
        // delay stays pending, so the retry's must_wait returns true and waits for the same
        // deadline.
        read_.decided = true;
    }
    IoResult result = co_await inner_->read(buffer);
    settle(Side::ToUpstream, result);
    co_return result;
}

asio::awaitable<IoResult> JitterStream::jittered_write(std::span<const std::byte> data) {
    if (must_wait(Side::ToClient)) {
        if (auto ec = co_await write_.delay.wait(ctx_, Side::ToClient)) {
            co_return std::unexpected(ec);
        }
        write_.decided = true;
    }
    IoResult result = co_await inner_->write(data);
    settle(Side::ToClient, result);
    co_return result;
}

bool JitterStream::must_wait(Side side) {
    SideState& s = state(side);
    if (s.decided) return false;
    // A delay started by an aborted attempt is still pending; waiting on it again keeps the retry
    // from drawing a second delay.
    if (s.delay.pending()) return true;
    if (!jitter_applies(probability_, generator_)) {
        s.decided = true;
        return false;
    }
    const auto drawn = sampler_.sample();
    metrics().mark_impacted();
    metrics().jitter_applied(to_micros(drawn));
    s.delay.start(drawn);
    return true;
}

void JitterStream::settle(Side side, const IoResult& result) {
    // An aborted operation did not complete; it will be retried and keeps its decision.
    if (!result && result.error() == asio::error::operation_aborted) return;
    state(side).decided = false;
}

std::unique_ptr<Bidirectional> JitterInjector::on_stream(
    StreamContext& ctx, std::unique_ptr<Bidirectional> stream) const {
    // Each stream takes its own seed from the thread's generator, so connections do not walk one
    // shared sequence.
    return std::make_unique<JitterStream>(std::move(stream), ctx, sampler_, probability_, flow_,
                                          thread_rng().next());
}

// A datagram's delay lies in [min, max): the top of the range is drawn only when both ends
// are equal.
DatagramStepResult jitter_datagram_step(const model::JitterFault& fault, Side side,
                                        TransportMetrics& metrics) {
    if (!acts_on(fault.flow, side)) return std::nullopt;
    if (!jitter_applies(fault.probability, thread_rng())) return std::nullopt;
    // With min 10, max 30 and a draw of 0.5 the delay is 20 ms, which becomes 0.02 seconds below.
    const double ms = fault.min_delay_ms +
                      (fault.max_delay_ms - fault.min_delay_ms) * thread_rng().unit_closed_open();
    const auto delay = duration_from_secs(ms / 1000);
    metrics.mark_impacted();
    metrics.jitter_applied(to_micros(delay));
    return DatagramStep{.delay = delay};
}

}  // namespace ostrel::engine
