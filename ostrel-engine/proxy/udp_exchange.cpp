#include "ostrel-engine/proxy/udp_exchange.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <expected>
#include <span>

#include "ostrel-engine/faults/datagram.hpp"
#include "ostrel-engine/faults/dns.hpp"
#include "ostrel-engine/proxy/address.hpp"
#include "ostrel-engine/proxy/udp.hpp"

namespace ostrel::engine {

using asio::ip::udp;
using model::UdpExchangeOutcome;

void Exchange::stop() {
    if (stopping) return;
    stopping = true;
    timer.cancel();
    std::error_code ignored;
    upstream.cancel(ignored);
    if (resolver) resolver->cancel();
}

void Exchange::deadline_passed() {
    if (!awaiting_response) return;
    timed_out = true;
    std::error_code ignored;
    upstream.cancel(ignored);
}

void Exchange::fail(const IoError& failed) {
    ending = Ending{UdpExchangeOutcome::TransferFailed, transfer_failure(proxy->upstream, failed)};
}

namespace {

// What comes after the request leg.
enum class Next { End, AwaitResponse, Reply };

// Waits for `delay`; false when the engine shut down first.
asio::awaitable<bool> sleep_or_cancel(Exchange& x, std::chrono::nanoseconds delay) {
    if (x.stopping) co_return false;
    x.timer.expires_after(delay);
    auto [ec] = co_await x.timer.async_wait(rt::use_tuple);
    (void)ec;
    co_return !x.stopping;
}

// The faults of the proxy's current set for one datagram going `side`, in list order. True
// when the datagram passes; otherwise the exchange has ended (dropped or cancelled) or `error`
// is set. A blackhole drops the datagram only after the delays listed before it.
asio::awaitable<bool> apply_datagram_faults(Exchange& x, Side side) {
    // Held for the walk: a set installed meanwhile counts from the next step on.
    const std::shared_ptr<const ActiveFaults> set = x.proxy->runtime.current();
    for (const model::FaultSpec& fault : set->specs) {
        auto step = datagram_step(fault, side, *x.metrics);
        if (!step) {
            x.error = step.error();
            co_return false;
        }
        if (!*step) continue;
        if ((*step)->drop) {
            x.end(UdpExchangeOutcome::FaultDropped);
            co_return false;
        }
        const bool slept = co_await sleep_or_cancel(x, (*step)->delay);
        if (!slept) {
            x.end(UdpExchangeOutcome::Cancelled);
            co_return false;
        }
    }
    co_return true;
}

// The upstream text is resolved anew for every exchange; a literal address needs no lookup.
asio::awaitable<std::expected<udp::endpoint, IoError>> resolve_upstream(Exchange& x) {
    const std::string& upstream = x.proxy->upstream;
    if (auto literal = parse_socket_address(upstream)) {
        co_return udp::endpoint(literal->address(), literal->port());
    }
    auto host_port = split_host_port(upstream);
    if (!host_port) {
        co_return std::unexpected(
            IoError{std::make_error_code(std::errc::invalid_argument), "invalid socket address"});
    }
    // Asio's resolver runs getaddrinfo on a thread of its own, off the runtime's workers.
    x.resolver.emplace(x.strand);
    auto [ec, results] =
        co_await x.resolver->async_resolve(host_port->host, host_port->port, rt::use_tuple);
    x.resolver.reset();
    if (ec) co_return std::unexpected(IoError{ec, {}});
    if (results.empty()) {
        co_return std::unexpected(IoError{std::make_error_code(std::errc::address_not_available),
                                          "the host resolved to no addresses"});
    }
    co_return results.begin()->endpoint();
}

// Opens the exchange's own socket, connected to the first resolved address, and sends the
// request as one datagram.
asio::awaitable<std::expected<void, IoError>> send_request(Exchange& x) {
    auto target = co_await resolve_upstream(x);
    if (!target) co_return std::unexpected(target.error());
    if (x.stopping) co_return std::unexpected(IoError{asio::error::operation_aborted, {}});
    const bool v4 = target->address().is_v4();
    const asio::ip::address any = v4 ? asio::ip::address(asio::ip::address_v4::any())
                                     : asio::ip::address(asio::ip::address_v6::any());
    std::error_code ec = open_datagram_socket(x.upstream, v4 ? udp::v4() : udp::v6());
    if (!ec) x.upstream.bind(udp::endpoint(any, 0), ec);
    if (!ec) x.upstream.connect(*target, ec);
    if (ec) co_return std::unexpected(IoError{ec, {}});
    // A fresh socket nearly always has room: only a full send buffer waits for readiness.
    std::error_code send_ec;
    for (;;) {
        const ssize_t sent =
            ::send(x.upstream.native_handle(), x.request.data(), x.request.size(), MSG_DONTWAIT);
        if (sent >= 0) break;
        if (errno == EINTR) continue;
        send_ec = std::error_code(errno, std::system_category());
        break;
    }
    if (send_ec == asio::error::would_block) {
        auto [waited_ec, sent] = co_await x.upstream.async_send(
            asio::buffer(x.request.data(), x.request.size()), rt::use_tuple);
        (void)sent;
        send_ec = waited_ec;
    }
    if (send_ec) co_return std::unexpected(IoError{send_ec, {}});
    co_return std::expected<void, IoError>{};
}

// Request faults, the DNS step, and the request to the upstream. Failures of the exchange's own
// legs end it as "transfer-failed"; only errors that concern the whole proxy set `error`.
asio::awaitable<Next> request_leg(Exchange& x) {
    if (!co_await apply_datagram_faults(x, Side::ToUpstream)) co_return Next::End;

    // The set is read again: it may have changed during the request's delays.
    if (auto dns = dns_step(*x.proxy->runtime.current(), x.request, *x.metrics)) {
        if (dns->delay.count() != 0 && !co_await sleep_or_cancel(x, dns->delay)) {
            x.end(UdpExchangeOutcome::Cancelled);
            co_return Next::End;
        }
        if (dns->drop) {
            x.end(UdpExchangeOutcome::FaultDropped);
            co_return Next::End;
        }
        if (dns->answer) {
            x.response = std::move(*dns->answer);
            co_return Next::Reply;
        }
    }

    auto sent = co_await send_request(x);
    if (sent) x.metrics->add_bytes_to_upstream(x.request.size());
    std::vector<std::byte>().swap(x.request);
    if (x.stopping) {
        x.end(UdpExchangeOutcome::Cancelled);
    } else if (!sent) {
        x.fail(sent.error());
    }
    co_return x.ending ? Next::End : Next::AwaitResponse;
}

// Above the largest UDP payload over IPv4 or IPv6 (65,527 bytes).
constexpr size_t kScratchSize = 65536;

// After the wait for the upstream socket ended: takes the datagram that arrived into a buffer
// of exactly its size. True once the wait is over, with `response` set or the exchange ended;
// false when the socket had nothing after all.
bool take_response(Exchange& x, std::error_code ec) {
    if (x.stopping) {
        x.end(UdpExchangeOutcome::Cancelled);
        return true;
    }
    if (ec == asio::error::operation_aborted) {
        if (!x.timed_out) return false;
        x.fail(
            IoError{std::make_error_code(std::errc::timed_out), "UDP upstream response timed out"});
        return true;
    }
    if (ec) {
        x.fail(IoError{ec, {}});
        return true;
    }
    // The datagram lands in the thread's scratch buffer, larger than any UDP payload, and is
    // kept at its own size. A pending error (such as the refusal from a port nobody listens
    // on) is reported here as well.
    thread_local const std::unique_ptr<std::byte[]> scratch =
        std::make_unique<std::byte[]>(kScratchSize);
    const ssize_t size =
        ::recv(x.upstream.native_handle(), scratch.get(), kScratchSize, MSG_DONTWAIT);
    if (size < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return false;
        x.fail(IoError::from_errno(err));
        return true;
    }
    x.response.assign(scratch.get(), scratch.get() + size);
    return true;
}

// Response faults, then the response (or a DNS answer) to the client from the listening socket.
asio::awaitable<void> response_leg(Exchange& x) {
    if (!co_await apply_datagram_faults(x, Side::ToClient)) co_return;
    if (x.stopping) {
        x.end(UdpExchangeOutcome::Cancelled);
        co_return;
    }
    std::error_code ec;
    size_t sent = x.proxy->listener->send_now(x.response, x.client, ec);
    if (ec == asio::error::would_block) {
        auto [waited_ec, waited_sent] =
            co_await async_reply(x.proxy->listener, x.response, x.client, rt::use_tuple);
        ec = waited_ec;
        sent = waited_sent;
    }
    if (!ec) x.metrics->add_bytes_to_client(sent);
    // Only a closing proxy aborts a reply.
    if (x.stopping || ec == asio::error::operation_aborted) {
        x.end(UdpExchangeOutcome::Cancelled);
    } else if (ec) {
        x.fail(IoError{ec, {}});
    } else {
        x.end(UdpExchangeOutcome::Completed);
    }
}

// Announces an exchange of `client` to the recorder, which counts it as started at once. The
// arguments outlive the wait.
asio::awaitable<std::expected<ObservationGuard, EngineError>> announce(
    const UdpProxyState& proxy, const udp::endpoint& client,
    const std::shared_ptr<TransportMetrics>& metrics) {
    // Arguments are settled into named values before they are awaited on: g++ 12 mishandles
    // temporaries with destructors inside a co_await expression.
    const model::Uuid id = model::Uuid::new_v4();
    std::string name = proxy.name;
    std::string peer = endpoint_text(client);
    std::string upstream = proxy.upstream;
    std::shared_ptr<TransportMetrics> announced = metrics;
    co_return co_await proxy.recorder.open(id, std::move(name), std::move(peer),
                                           std::move(upstream), std::move(announced));
}

asio::awaitable<bool> announce(Exchange& x) {
    x.metrics =
        std::make_shared<TransportMetrics>(model::TransportProtocol::Udp, x.proxy->recorder.live());
    auto guard = co_await announce(*x.proxy, x.client, x.metrics);
    if (!guard) {
        x.error = guard.error();
        co_return false;
    }
    x.guard = std::move(*guard);
    co_return true;
}

asio::awaitable<void> finish(Exchange& x) {
    Exchange::Ending ending = std::move(*x.ending);
    co_await std::move(x.guard).finish_udp(ending.outcome, std::move(ending.failure));
}

}  // namespace

asio::awaitable<ProxyResult> run_exchange(std::shared_ptr<Exchange> ex) {
    Exchange& x = *ex;
    if (!co_await announce(x)) co_return std::unexpected(*x.error);

    Next next = co_await request_leg(x);
    if (next == Next::AwaitResponse) {
        x.awaiting_response = true;
        x.proxy->response_limits->add(x);
        for (;;) {
            std::error_code ec = asio::error::operation_aborted;
            if (!x.stopping && !x.timed_out) {
                auto [waited] =
                    co_await x.upstream.async_wait(udp::socket::wait_read, rt::use_tuple);
                ec = waited;
            }
            if (take_response(x, ec)) break;
        }
        x.awaiting_response = false;
        x.proxy->response_limits->remove(x);
        next = x.ending ? Next::End : Next::Reply;
    }
    if (next == Next::Reply) co_await response_leg(x);
    // An error leaves the record to the dropped guard.
    if (x.error) co_return std::unexpected(*x.error);
    std::error_code ignored;
    x.upstream.close(ignored);
    co_await finish(x);
    co_return ProxyResult{};
}

asio::awaitable<ProxyResult> answer_at_once(const UdpProxyState& proxy, const udp::endpoint& client,
                                            std::vector<std::byte> answer,
                                            asio::cancellation_slot stop) {
    auto metrics =
        std::make_shared<TransportMetrics>(model::TransportProtocol::Udp, proxy.recorder.live());
    auto guard = co_await announce(proxy, client, metrics);
    if (!guard) co_return std::unexpected(guard.error());
    metrics->mark_impacted();
    metrics->dns_intervention();
    Exchange::Ending ending;
    if (proxy.token.is_cancelled()) {
        ending.outcome = UdpExchangeOutcome::Cancelled;
    } else {
        UdpListener& listener = *proxy.listener;
        std::error_code ec;
        size_t sent = listener.send_now(answer, client, ec);
        if (ec == asio::error::would_block) {
            // Shutdown ends this wait through `stop`.
            auto [waited_ec, waited_sent] = co_await listener.socket().async_send_to(
                asio::buffer(answer.data(), answer.size()), client,
                asio::bind_cancellation_slot(stop, rt::use_tuple));
            ec = waited_ec;
            sent = waited_sent;
        }
        if (!ec) metrics->add_bytes_to_client(sent);
        if (proxy.token.is_cancelled() || ec == asio::error::operation_aborted) {
            ending.outcome = UdpExchangeOutcome::Cancelled;
        } else if (ec) {
            ending = Exchange::Ending{UdpExchangeOutcome::TransferFailed,
                                      transfer_failure(proxy.upstream, IoError{ec, {}})};
        }
    }
    co_await std::move(*guard).finish_udp(ending.outcome, std::move(ending.failure));
    co_return ProxyResult{};
}

}  // namespace ostrel::engine
