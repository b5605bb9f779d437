/*
 * Wraps streams so that reads, writes or datagrams on the sides a fault's flow acts on are
 * swallowed. BlackholeInjector wraps each new stream in a BlackholeStream. A read on the
 * ToUpstream side or a write on the ToClient side then parks in swallow until that side's wait
 * token is signalled, and it always ends in an error. Datagrams on an acting side are dropped and
 * counted.
 */
#include "ostrel-engine/faults/blackhole.hpp"

#include "ostrel-engine/faults/datagram.hpp"

#include "ostrel-engine/rt/cancellation.hpp"

namespace ostrel::engine {

asio::awaitable<IoResult> BlackholeStream::read(std::span<std::byte> buffer) {
    // An empty buffer goes to the inner stream, so a zero-length read completes at once instead of
    // stalling.
    if (buffer.empty() || !acts_on_read_) return inner_->read(buffer);
    return swallow(Side::ToUpstream);
}

asio::awaitable<IoResult> BlackholeStream::write(std::span<const std::byte> data) {
    if (data.empty() || !acts_on_write_) return inner_->write(data);
    return swallow(Side::ToClient);
}

asio::awaitable<IoResult> BlackholeStream::swallow(Side side) {
    // When the context forbids waiting, the operation fails at once and nothing is counted.
    if (!ctx_.may_wait()) {
        co_return std::unexpected(make_error_code(asio::error::operation_aborted));
    }
    metrics().mark_impacted();
    metrics().blackhole(side);
    // No timer and no polling: only the side's signal (a fault change, or the connection
    // ending) ends the stall.
    auto [ec] = co_await rt::async_stall(ctx_.wait_token(side));
    // The stall has no successful outcome: if it ends without an error code, operation_aborted is
    // still reported.
    co_return std::unexpected(ec ? ec : make_error_code(asio::error::operation_aborted));
}

std::unique_ptr<Bidirectional> BlackholeInjector::on_stream(
    StreamContext& ctx, std::unique_ptr<Bidirectional> stream) const {
    return std::make_unique<BlackholeStream>(std::move(stream), ctx, flow_);
}

DatagramStepResult blackhole_datagram_step(const model::BlackholeFault& fault, Side side,
                                           TransportMetrics& metrics) {
    // A side the flow does not act on gets none, and nothing is counted.
    if (!acts_on(fault.flow, side)) return std::nullopt;
    metrics.mark_impacted();
    metrics.blackhole(side);
    return DatagramStep{.drop = true};
}

}  // namespace ostrel::engine
