#pragma once

// One client connection of a TCP proxy: its upstream reached, its bytes relayed through the
// proxy's current fault layers, its end recorded and passed on to the peer that did not end it.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "ostrel-engine/faults/dynamic_stream.hpp"
#include "ostrel-engine/faults/runtime.hpp"
#include "ostrel-engine/observation.hpp"
#include "ostrel-engine/proxy/deadline_queue.hpp"
#include "ostrel-engine/proxy/running.hpp"
#include "ostrel-engine/proxy/stream_socket.hpp"
#include "ostrel-engine/rt/asio.hpp"
#include "ostrel-engine/rt/cancellation.hpp"

namespace ostrel::engine {

// Upstream connection attempts give up after this long, resolution included.
inline constexpr std::chrono::seconds kUpstreamConnectLimit{10};

// What every connection of one proxy shares.
struct TcpProxyState {
    std::string name;
    std::string upstream;
    // The upstream read once as an address; none when it is a name, resolved anew each time.
    std::optional<asio::ip::tcp::endpoint> upstream_address;
    FaultRuntime runtime;
    rt::CancellationToken token;
    ObservationRecorder recorder;
};

struct Connection;
using ConnectLimits = DeadlineQueue<Connection>;

// One client connection, owned by its task and touched only on its executor: a strand of its
// own, or a worker that runs one handler at a time.
struct Connection : std::enable_shared_from_this<Connection> {
    Connection(asio::ip::tcp::socket client_socket, Descriptor upstream_descriptor,
               const asio::ip::tcp::endpoint& client_peer, std::shared_ptr<ConnectLimits> limits)
        : strand(client_socket.get_executor()),
          peer(client_peer),
          client(std::move(client_socket)),
          upstream(strand),
          reserved(std::move(upstream_descriptor)),
          connect_limits(std::move(limits)) {}

    ~Connection() { connect_limits->remove(*this); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The engine is shutting down: end whatever the connection waits for.
    void stop() {
        if (stopping) return;
        stopping = true;
        if (resolver) resolver->cancel();
        std::error_code ignored;
        upstream.cancel(ignored);
        if (stream) {
            stream->stop();
        } else {
            client.cancel(ignored);
        }
    }

    // The attempt to reach the upstream took too long.
    void deadline_passed() {
        if (!connecting || stopping) return;
        timed_out = true;
        if (resolver) resolver->cancel();
        std::error_code ignored;
        upstream.cancel(ignored);
    }

    // A direction failed: the other one ends at once, also if it has not yet started waiting.
    void abort_relay() {
        relay_aborted = true;
        std::error_code ignored;
        upstream.cancel(ignored);
        if (stream) stream->stop();
    }

    // Whether the upstream socket may still be used; checked before each operation on it,
    // since cancelling reaches only operations already waiting.
    bool relaying() const { return !stopping && !relay_aborted; }

    rt::Executor strand;
    asio::ip::tcp::endpoint peer;  // the client's address, as accept reported it
    asio::ip::tcp::socket client;
    asio::ip::tcp::socket upstream;
    // The upstream socket, made before the client was accepted, when the upstream is an
    // address; unregistered until its connection attempt has begun.
    Descriptor reserved;
    std::optional<asio::ip::tcp::resolver> resolver;  // made only for an upstream given by name
    std::unique_ptr<DynamicFaultStream> stream;
    bool stopping = false;
    bool relay_aborted = false;
    bool timed_out = false;
    bool connecting = false;
    const std::shared_ptr<ConnectLimits> connect_limits;
    DeadlineHook<Connection> deadline_hook;  // under the connect limits' lock
};

// Serves one client from announcement to close.
asio::awaitable<ProxyResult> serve_connection(std::shared_ptr<Connection> conn,
                                              std::shared_ptr<const TcpProxyState> proxy);

}  // namespace ostrel::engine
