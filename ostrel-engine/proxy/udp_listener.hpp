#pragma once

// The UDP proxy's listening socket: where requests arrive and replies leave.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>

#include "ostrel-engine/error.hpp"
#include "ostrel-engine/rt/asio.hpp"

namespace ostrel::engine {

// Opens `socket` on a descriptor made non-blocking and closed on exec from the start. Asio's
// own open makes it without flags, and every process the caller starts would inherit it and
// keep its port bound after the engine closed it.
std::error_code open_datagram_socket(asio::ip::udp::socket& socket, const asio::ip::udp& protocol);

// A datagram socket bound to `listen`, with the largest receive buffer the system allows: a
// burst of requests waits there for the receive loop instead of being dropped by the kernel.
std::expected<asio::ip::udp::socket, IoError> bind_datagram_listener(
    const asio::ip::udp::endpoint& listen, const rt::Executor& executor);

// The largest receive buffer a socket may ask for (net.core.rmem_max), read anew each time;
// none where the system does not say.
std::optional<int> largest_receive_buffer();

// The proxy's listening socket. The socket object is touched only on the receive task's
// strand: the task receives there, and replies that must wait for room are handed over to it.
// A reply that leaves at once goes out from any thread through the descriptor itself.
class UdpListener {
  public:
    explicit UdpListener(asio::ip::udp::socket socket) : socket_(std::move(socket)) {}

    // From any thread: sends `data` to `to` without waiting. would_block when the send buffer is
    // full (send() then waits for room); operation_aborted once the proxy is closing.
    size_t send_now(std::span<const std::byte> data, const asio::ip::udp::endpoint& to,
                    std::error_code& ec);

    asio::ip::udp::socket& socket() { return socket_; }
    const rt::Executor& strand() const { return strand_; }
    void set_strand(rt::Executor strand) { strand_ = std::move(strand); }

    // On the strand. Completes on the handler's executor with (error, bytes sent); a reply
    // refused or cut short because the proxy is closing ends with operation_aborted.
    template <typename Handler>
    void send(std::span<const std::byte> data, const asio::ip::udp::endpoint& to, Handler handler) {
        std::error_code ec = asio::error::operation_aborted;
        size_t sent = 0;
        if (!closing_) {
            ec.clear();
            // The socket is non-blocking: the datagram leaves now, or waits for room.
            sent = socket_.send_to(asio::buffer(data.data(), data.size()), to, 0, ec);
            if (ec == asio::error::would_block) {
                // The caller's own cancellation cannot reach an operation of this strand;
                // close_for_replies ends the wait instead.
                socket_.async_send_to(
                    asio::buffer(data.data(), data.size()), to,
                    asio::bind_cancellation_slot(asio::cancellation_slot(), std::move(handler)));
                return;
            }
        }
        auto executor = asio::get_associated_executor(handler, strand_);
        asio::post(executor, [handler = std::move(handler), ec, sent]() mutable {
            std::move(handler)(ec, sent);
        });
    }

    // No reply leaves any more; one waiting for room in the send buffer ends now.
    void close_for_replies();
    void close();

  private:
    asio::ip::udp::socket socket_;
    rt::Executor strand_;
    std::shared_mutex descriptor_;
    bool closing_ = false;
};

// Sends `data` to `to` from the listening socket. `data` must stay alive until completion.
template <typename Token>
auto async_reply(const std::shared_ptr<UdpListener>& listener, std::span<const std::byte> data,
                 const asio::ip::udp::endpoint& to, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, size_t)>(
        [](auto handler, std::shared_ptr<UdpListener> listener, std::span<const std::byte> data,
           asio::ip::udp::endpoint to) {
            rt::Executor strand = listener->strand();
            asio::post(strand, [listener = std::move(listener), data, to,
                                handler = std::move(handler)]() mutable {
                listener->send(data, to, std::move(handler));
            });
        },
        token, listener, data, to);
}

}  // namespace ostrel::engine
