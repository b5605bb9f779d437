#include "ostrel-engine/proxy/tcp_connection.hpp"

#include <span>
#include <vector>

#include "ostrel-engine/observed_stream.hpp"
#include "ostrel-engine/proxy/address.hpp"
#include "ostrel-engine/proxy/failure.hpp"
#include "ostrel-engine/proxy/tcp_relay.hpp"

namespace ostrel::engine {

using asio::ip::tcp;
using model::TcpStreamOutcome;

namespace {

// Connects to the upstream's address, or resolves its name anew and tries the addresses in
// order; the last failure counts.
asio::awaitable<std::expected<void, IoError>> connect_upstream(Connection& conn,
                                                               const TcpProxyState& proxy) {
    std::vector<tcp::endpoint> resolved;
    std::span<const tcp::endpoint> candidates;
    if (proxy.upstream_address) {
        candidates = std::span(&*proxy.upstream_address, 1);
    } else {
        auto host_port = split_host_port(proxy.upstream);
        if (!host_port) {
            co_return std::unexpected(IoError{std::make_error_code(std::errc::invalid_argument),
                                              "invalid socket address"});
        }
        // A stop or a time-out before the resolver exists has nothing to cancel.
        if (conn.stopping || conn.timed_out) co_return std::unexpected(IoError{});
        auto& resolver = conn.resolver.emplace(conn.strand);
        auto [ec, results] =
            co_await resolver.async_resolve(host_port->host, host_port->port, rt::use_tuple);
        if (ec) co_return std::unexpected(IoError{rt::os_error(ec), {}});
        for (const auto& entry : results) resolved.push_back(entry.endpoint());
        if (resolved.empty()) {
            co_return std::unexpected(IoError{std::make_error_code(std::errc::invalid_argument),
                                              "could not resolve to any address"});
        }
        candidates = resolved;
    }
    std::error_code last;
    for (const auto& endpoint : candidates) {
        if (conn.stopping || conn.timed_out) break;
        std::error_code ignored;
        conn.upstream.close(ignored);
        // The socket made before the client was accepted serves the first attempt.
        last = co_await connect_to(conn.upstream, endpoint, conn.reserved);
        if (!last) co_return std::expected<void, IoError>{};
    }
    co_return std::unexpected(IoError{rt::os_error(last), {}});
}

}  // namespace

asio::awaitable<ProxyResult> serve_connection(std::shared_ptr<Connection> conn,
                                              std::shared_ptr<const TcpProxyState> proxy) {
    auto id = model::Uuid::new_v4();
    auto metrics =
        std::make_shared<TransportMetrics>(model::TransportProtocol::Tcp, proxy->recorder.live());
    auto guard = co_await proxy->recorder.open(id, proxy->name, endpoint_text(conn->peer),
                                               proxy->upstream, metrics);
    if (!guard) co_return std::unexpected(guard.error());

    // The proxy's token reaches the connection through its accept loop, which stops it
    // wherever it waits, as it wakes it when the fault set changes.
    conn->connecting = true;
    conn->connect_limits->add(*conn);
    auto connected = co_await connect_upstream(*conn, *proxy);
    conn->connecting = false;
    conn->connect_limits->remove(*conn);

    // Outcomes are settled into named values before they are awaited on: g++ 12 mishandles
    // temporaries with destructors inside a co_await expression.
    TcpStreamOutcome outcome = TcpStreamOutcome::Completed;
    std::optional<model::TransportFailure> failure;
    // The peer to close with a reset because the other side failed: it learns of the failure as
    // it would without the proxy in between, and never takes it for an orderly end, which a
    // client reads as an empty reply or a complete one. A reset fault and a shutdown keep their
    // own close.
    std::optional<Peer> to_reset;
    if (conn->stopping) {
        outcome = TcpStreamOutcome::Cancelled;
    } else if (!connected || conn->timed_out) {
        IoError error = conn->timed_out
                            ? IoError{std::make_error_code(std::errc::timed_out),
                                      "connection attempt exceeded " +
                                          std::to_string(kUpstreamConnectLimit.count()) + "s"}
                            : connected.error();
        outcome = TcpStreamOutcome::UpstreamConnectFailed;
        failure = connection_failure(model::FailureStage::Connect, proxy->upstream, error);
        // The client's connect succeeded when the proxy accepted it; only a reset can still
        // tell it that the upstream was not reached.
        to_reset = Peer::Client;
    } else {
        auto ctx = std::make_shared<StreamContext>(metrics);
        auto base = std::make_unique<ObservedStream>(std::move(conn->client), ctx);
        conn->stream = std::make_unique<DynamicFaultStream>(proxy->runtime, std::move(base), ctx,
                                                            conn->strand);
        RelayEnd relayed = co_await relay(*conn);
        if (conn->stopping) {
            outcome = TcpStreamOutcome::Cancelled;
        } else if (!relayed.error) {
            outcome = TcpStreamOutcome::Completed;
        } else if (metrics->fault_record().connection_resets != 0) {
            outcome = TcpStreamOutcome::FaultReset;
        } else {
            outcome = TcpStreamOutcome::TransferFailed;
            failure = connection_failure(model::FailureStage::Transfer, proxy->upstream,
                                         relay_error(relayed.error));
            to_reset = relayed.failed == Peer::Client ? Peer::Upstream : Peer::Client;
        }
    }
    if (!guard->try_finish_tcp(outcome, failure)) {
        co_await std::move(*guard).finish_tcp(outcome, std::move(failure));
    }
    if (to_reset == Peer::Client) {
        if (conn->stream) {
            conn->stream->reset();
        } else {
            abort_on_close(conn->client);
        }
    } else if (to_reset == Peer::Upstream) {
        abort_on_close(conn->upstream);
    }
    // Closing the client socket of a connection armed by a reset fault, or above, sends the
    // reset. The sockets are closed explicitly, so that an armed one keeps its linger option.
    conn->stream.reset();
    std::error_code ignored;
    conn->client.close(ignored);
    conn->upstream.close(ignored);
    co_return ProxyResult{};
}

}  // namespace ostrel::engine
