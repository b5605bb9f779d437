#pragma once

// One exchange of a UDP proxy: a client's datagram, relayed through a socket of its own to the
// upstream, whose first answer goes back to the client from the listening socket; the current
// faults act on the request and on the response, and a dns fault may answer in the upstream's
// place.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrel-engine/error.hpp"
#include "ostrel-engine/faults/runtime.hpp"
#include "ostrel-engine/observation.hpp"
#include "ostrel-engine/proxy/deadline_queue.hpp"
#include "ostrel-engine/proxy/running.hpp"
#include "ostrel-engine/proxy/udp_listener.hpp"
#include "ostrel-engine/rt/asio.hpp"
#include "ostrel-engine/rt/cancellation.hpp"

namespace ostrel::engine {

struct Exchange;

// What every exchange of one proxy shares.
struct UdpProxyState {
    std::string name;
    std::string upstream;
    FaultRuntime runtime;
    rt::CancellationToken token;
    ObservationRecorder recorder;
    std::shared_ptr<UdpListener> listener;
    std::shared_ptr<DeadlineQueue<Exchange>> response_limits;
};

// One exchange, owned by its task and touched only on its strand. Its state lives here rather
// than in coroutine frames, so that an exchange waiting for its upstream holds little more than
// this object and one small frame.
struct Exchange : std::enable_shared_from_this<Exchange> {
    struct Ending {
        model::UdpExchangeOutcome outcome = model::UdpExchangeOutcome::Completed;
        std::optional<model::TransportFailure> failure;
    };

    Exchange(const rt::Executor& strand_executor, std::shared_ptr<const UdpProxyState> proxy_state,
             const asio::ip::udp::endpoint& client_endpoint, std::vector<std::byte> request_bytes)
        : strand(strand_executor),
          proxy(std::move(proxy_state)),
          client(client_endpoint),
          request(std::move(request_bytes)),
          timer(strand),
          upstream(strand) {}

    ~Exchange() { proxy->response_limits->remove(*this); }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // The engine is shutting down: end whatever the exchange waits for. Every wait checks
    // `stopping` before it starts, since cancelling reaches only operations already waiting.
    void stop();

    // The upstream did not answer in time.
    void deadline_passed();

    void end(model::UdpExchangeOutcome outcome) { ending = Ending{outcome, std::nullopt}; }
    void fail(const IoError& error);

    const rt::Executor strand;
    const std::shared_ptr<const UdpProxyState> proxy;
    const asio::ip::udp::endpoint client;
    std::vector<std::byte> request;  // released once sent
    std::vector<std::byte> response;
    std::shared_ptr<TransportMetrics> metrics;
    ObservationGuard guard;

    // Set once the outcome is known; an error instead ends the proxy (and leaves the record to
    // the dropped guard).
    std::optional<Ending> ending;
    std::optional<EngineError> error;

    asio::steady_timer timer;
    asio::ip::udp::socket upstream;
    std::optional<asio::ip::udp::resolver> resolver;
    bool stopping = false;
    bool awaiting_response = false;
    bool timed_out = false;
    DeadlineHook<Exchange> deadline_hook;  // under the response limits' lock
};

// One datagram from a client, from announcement to record. While the exchange waits for its
// upstream only this coroutine's small frame is alive; the steps keep their state in the
// exchange.
asio::awaitable<ProxyResult> run_exchange(std::shared_ptr<Exchange> exchange);

// An exchange answered by a dns fault that acts at once (immediate_dns_fault): the same record
// as an exchange task, taken where the request arrived, with no task of its own. Only a reply
// waiting for room in the send buffer waits; `stop` ends that wait. An error ends the proxy.
asio::awaitable<ProxyResult> answer_at_once(const UdpProxyState& proxy,
                                            const asio::ip::udp::endpoint& client,
                                            std::vector<std::byte> answer,
                                            asio::cancellation_slot stop);

}  // namespace ostrel::engine
