#pragma once

// The TCP proxy's listening socket, with one acceptor for each worker that accepts on it.

#include <expected>
#include <span>
#include <vector>

#include "ostrel-engine/error.hpp"
#include "ostrel-engine/rt/asio.hpp"

namespace ostrel::engine {

struct TcpListener {
    std::vector<asio::ip::tcp::acceptor> acceptors;
    asio::ip::tcp::endpoint local;
};

// Binds `listen` (address reuse, backlog 128) and listens: one acceptor on each of `workers`,
// each on its own descriptor of the one socket, or one on `executor` without them.
std::expected<TcpListener, IoError> bind_tcp_listener(const asio::ip::tcp::endpoint& listen,
                                                      const rt::Executor& executor,
                                                      std::span<const rt::Executor> workers);

}  // namespace ostrel::engine
