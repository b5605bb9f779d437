#pragma once

// The UDP proxy's receive task: takes every datagram that arrives at the listening socket and
// starts its exchange, then, at shutdown or on the proxy's first failure, drains them.

#include <memory>

#include "ostrel-engine/proxy/running.hpp"
#include "ostrel-engine/proxy/udp_exchange.hpp"
#include "ostrel-engine/rt/asio.hpp"
#include "ostrel-engine/rt/task.hpp"

namespace ostrel::engine {

// Spawns the receive task on `executor`; every exchange gets a strand of its own over it.
rt::Task<ProxyResult> spawn_receive_loop(std::shared_ptr<const UdpProxyState> proxy,
                                         const rt::Executor& executor);

}  // namespace ostrel::engine
