/*
 * Builds the latency fault's stream layer and its per-datagram step. LatencyInjector wraps each
 * connection's stream in a LatencyStream. The first non-empty read and the first non-empty write
 * on an acting side go through delay_once, which samples one delay, records it in the metrics and
 * waits it out. After that, the side's done flag sends all later traffic straight to the inner
 * stream. latency_datagram_step builds a sampler from the fault's distribution for every datagram
 * it is asked about.
 */
#include "ostrel-engine/faults/latency.hpp"

#include "ostrel-engine/faults/datagram.hpp"

namespace ostrel::engine {

LatencyStream::LatencyStream(std::unique_ptr<Bidirectional> inner, StreamContext& ctx,
                             DelaySampler sampler, model::TrafficFlow flow)
    : FaultLayer(std::move(inner), ctx, flow), sampler_(sampler) {}

asio::awaitable<IoResult> LatencyStream::read(std::span<std::byte> buffer) {
    // An empty buffer neither counts as the first read nor spends the delay; it passes straight to
    // the inner stream.
    if (buffer.empty() || !acts_on_read_ || read_done_) return inner_->read(buffer);
    return delayed_read(buffer);
}

asio::awaitable<IoResult> LatencyStream::write(std::span<const std::byte> data) {
    if (data.empty() || !acts_on_write_ || write_done_) return inner_->write(data);
    return delayed_write(data);
}

asio::awaitable<IoResult> LatencyStream::delayed_read(std::span<std::byte> buffer) {
    if (auto ec = co_await delay_once(Side::ToUpstream)) co_return std::unexpected(ec);
    co_return co_await inner_->read(buffer);
}

asio::awaitable<IoResult> LatencyStream::delayed_write(std::span<const std::byte> data) {
    if (auto ec = co_await delay_once(Side::ToClient)) co_return std::unexpected(ec);
    co_return co_await inner_->write(data);
}

asio::awaitable<std::error_code> LatencyStream::delay_once(Side side) {
    const bool read_side = side == Side::ToUpstream;
    PendingDelay& delay = read_side ? read_delay_ : write_delay_;
    // A retried operation finds its delay still pending and waits for the same deadline.
    if (!delay.pending()) {
        const auto drawn = sampler_.sample();
        metrics().mark_impacted();
        metrics().latency_applied(to_micros(drawn));
        delay.start(drawn);
    }
    if (auto ec = co_await delay.wait(ctx_, side)) co_return ec;
    (read_side ? read_done_ : write_done_) = true;
    co_return std::error_code();
}

std::unique_ptr<Bidirectional> LatencyInjector::on_stream(
    StreamContext& ctx, std::unique_ptr<Bidirectional> stream) const {
    return std::make_unique<LatencyStream>(std::move(stream), ctx, sampler_, flow_);
}

// Every datagram on an acting side waits for a delay of its own: an exchange has one datagram
// each way, so there is no "first" to single out.
DatagramStepResult latency_datagram_step(const model::LatencyFault& fault, Side side,
                                         TransportMetrics& metrics) {
    if (!acts_on(fault.flow, side)) return std::nullopt;
    // The sampler is built again from the fault for each datagram, so a distribution it cannot
    // sample from comes back as an error instead of a step.
    auto sampler = DelaySampler::create(fault.distribution);
    if (!sampler) return std::unexpected(sampler.error());
    const auto delay = sampler->sample();
    metrics.mark_impacted();
    metrics.latency_applied(to_micros(delay));
    return DatagramStep{.delay = delay};
}

}  // namespace ostrel::engine
