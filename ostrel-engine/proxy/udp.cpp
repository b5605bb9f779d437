/*
 * Binds the UDP proxy's listening socket, gathers what its exchanges share into one const state,
 * and starts the receive loop that serves requests from it. The running proxy keeps the loop's
 * task and the bound address until it is joined. It also turns an exchange's I/O error into a
 * failure record.
 */
#include "ostrel-engine/proxy/udp.hpp"

#include "ostrel-engine/proxy/udp_receive_loop.hpp"

namespace ostrel::engine {

using asio::ip::udp;

// Host- or network-unreachable becomes NetworkUnreachable, timed_out becomes TimedOut, and
// anything else Other; the stage is always Exchange.
model::TransportFailure transfer_failure(std::string_view upstream, const IoError& error) {
    const std::error_code code = rt::os_error(error.code);
    auto category = model::FailureCategory::Other;
    if (code == std::errc::host_unreachable || code == std::errc::network_unreachable) {
        category = model::FailureCategory::NetworkUnreachable;
    } else if (code == std::errc::timed_out) {
        category = model::FailureCategory::TimedOut;
    }
    return model::TransportFailure{
        .stage = model::FailureStage::Exchange,
        .category = category,
        .message = "UDP exchange " + std::string(upstream) + ": " + error.display(),
    };
}

std::expected<RunningUdpProxy, IoError> RunningUdpProxy::bind(
    const udp::endpoint& listen, std::string name, std::string upstream, FaultRuntime runtime,
    rt::CancellationToken token, ObservationRecorder recorder, const rt::Executor& executor) {
    auto socket = bind_datagram_listener(listen, executor);
    if (!socket) return std::unexpected(socket.error());
    std::error_code ec;
    // Read back from the socket, so a listen port of 0 reports the port the kernel picked.
    udp::endpoint local = socket->local_endpoint(ec);
    if (ec) return std::unexpected(IoError{ec, {}});

    auto proxy = std::make_shared<const UdpProxyState>(UdpProxyState{
        std::move(name), std::move(upstream), std::move(runtime), std::move(token),
        std::move(recorder), std::make_shared<UdpListener>(std::move(*socket)),
        std::make_shared<DeadlineQueue<Exchange>>(executor, kUdpResponseLimit)});
    return RunningUdpProxy(local, spawn_receive_loop(std::move(proxy), executor));
}

// Callable only on an rvalue, so joining consumes the running proxy.
asio::awaitable<RunningUdpProxy::Result> RunningUdpProxy::join() && {
    return join_proxy_task(task_);
}

}  // namespace ostrel::engine
