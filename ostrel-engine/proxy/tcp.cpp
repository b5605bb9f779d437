#include "ostrel-engine/proxy/tcp.hpp"

#include "ostrel-engine/proxy/address.hpp"
#include "ostrel-engine/proxy/tcp_accept_loop.hpp"
#include "ostrel-engine/proxy/tcp_listener.hpp"

namespace ostrel::engine {

using asio::ip::tcp;

std::expected<RunningTcpProxy, IoError> RunningTcpProxy::bind(
    const tcp::endpoint& listen, std::string name, std::string upstream, FaultRuntime runtime,
    rt::CancellationToken token, ObservationRecorder recorder, const rt::Executor& executor,
    std::span<const rt::Executor> workers) {
    auto listener = bind_tcp_listener(listen, executor, workers);
    if (!listener) return std::unexpected(listener.error());
    auto address = parse_socket_address(upstream);
    auto proxy = std::make_shared<const TcpProxyState>(
        TcpProxyState{std::move(name), std::move(upstream), std::move(address), std::move(runtime),
                      std::move(token), std::move(recorder)});
    auto failure = std::make_shared<FirstFailure>();
    std::vector<rt::Task<Result>> loops;
    for (auto& acceptor : listener->acceptors) {
        loops.push_back(spawn_accept_loop(std::move(acceptor), proxy, failure));
    }
    return RunningTcpProxy(listener->local, std::move(loops));
}

asio::awaitable<RunningTcpProxy::Result> RunningTcpProxy::join() && {
    // Every loop is awaited, so that none of the proxy's connections outlives the join; a
    // failure of one ends the others, and the first one found is the proxy's.
    auto loops = std::move(loops_);
    Result result;
    for (auto& loop : loops) {
        Result ended = co_await join_proxy_task(loop);
        if (!ended && result) result = std::move(ended);
    }
    co_return result;
}

}  // namespace ostrel::engine
