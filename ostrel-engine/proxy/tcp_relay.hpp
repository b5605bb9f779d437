#pragma once

// The relay of one TCP connection: client to upstream and back at once, until both ends are
// done or one side fails.

#include <system_error>

#include "ostrel-engine/error.hpp"
#include "ostrel-engine/proxy/tcp_connection.hpp"
#include "ostrel-engine/rt/asio.hpp"

namespace ostrel::engine {

// The two ends of a relayed connection.
enum class Peer { Client, Upstream };

// How a relay direction ended: with no error at end of stream, or with the error of the peer
// whose socket gave it. A read or a write may fail on either socket: a write to a peer that has
// reset fails as surely as a read from it.
struct RelayEnd {
    std::error_code error;
    Peer failed = Peer::Client;
};

// Both directions at once; the first error ends both. Each direction half-closes its
// destination at end of stream.
asio::awaitable<RelayEnd> relay(Connection& conn);

IoError relay_error(const std::error_code& ec);

}  // namespace ostrel::engine
