#pragma once

// The TCP proxy's accept task, one per worker: takes clients and starts their connections,
// then, at shutdown or on the proxy's first failure, drains them.

#include <memory>

#include "ostrel-engine/proxy/running.hpp"
#include "ostrel-engine/proxy/tcp_connection.hpp"
#include "ostrel-engine/rt/asio.hpp"
#include "ostrel-engine/rt/task.hpp"

namespace ostrel::engine {

// Spawns the accept task of `acceptor` on the acceptor's executor. The loops of one proxy
// share `failure`: the first failure of any ends them all.
rt::Task<ProxyResult> spawn_accept_loop(asio::ip::tcp::acceptor acceptor,
                                        std::shared_ptr<const TcpProxyState> proxy,
                                        std::shared_ptr<FirstFailure> failure);

}  // namespace ostrel::engine
