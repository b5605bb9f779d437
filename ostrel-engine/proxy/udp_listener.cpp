#include "ostrel-engine/proxy/udp_listener.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <mutex>

#include "ostrel-engine/rt/socket_state.hpp"

namespace ostrel::engine {

using asio::ip::udp;

std::error_code open_datagram_socket(udp::socket& socket, const udp& protocol) {
    const int fd = ::socket(protocol.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                            protocol.protocol());
    if (fd < 0) return std::error_code(errno, std::system_category());
    return rt::adopt(socket, protocol, fd);
}

std::optional<int> largest_receive_buffer() {
    std::ifstream limit("/proc/sys/net/core/rmem_max");
    long long bytes = 0;
    if (!(limit >> bytes) || bytes <= 0) return std::nullopt;
    return static_cast<int>(std::min<long long>(bytes, INT32_MAX / 2));
}

std::expected<udp::socket, IoError> bind_datagram_listener(const udp::endpoint& listen,
                                                           const rt::Executor& executor) {
    udp::socket socket(executor);
    std::error_code ec = open_datagram_socket(socket, listen.protocol());
    if (!ec) socket.bind(listen, ec);
    if (ec) return std::unexpected(IoError{ec, {}});
    // The kernel grants twice what is asked (room for its own bookkeeping), so the limit is
    // what to ask for; Asio reports the size asked for. A system whose default is already
    // larger keeps it, and one that refuses keeps its default too: the proxy serves either way.
    if (const std::optional<int> limit = largest_receive_buffer()) {
        udp::socket::receive_buffer_size current;
        std::error_code ignored;
        socket.get_option(current, ignored);
        if (!ignored && current.value() < *limit) {
            socket.set_option(udp::socket::receive_buffer_size(*limit), ignored);
        }
    }
    return socket;
}

size_t UdpListener::send_now(std::span<const std::byte> data, const udp::endpoint& to,
                             std::error_code& ec) {
    // Shared with other senders; close_for_replies and close take it exclusively, so the
    // descriptor stays open, and is not yet reused, while a datagram leaves through it.
    std::shared_lock lock(descriptor_);
    if (closing_) {
        ec = asio::error::operation_aborted;
        return 0;
    }
    for (;;) {
        const ssize_t sent = ::sendto(socket_.native_handle(), data.data(), data.size(),
                                      MSG_DONTWAIT, to.data(), to.size());
        if (sent >= 0) {
            ec.clear();
            return static_cast<size_t>(sent);
        }
        if (errno == EINTR) continue;
        ec = std::error_code(errno, std::system_category());
        return 0;
    }
}

void UdpListener::close_for_replies() {
    std::unique_lock lock(descriptor_);
    closing_ = true;
    std::error_code ignored;
    socket_.cancel(ignored);
}

void UdpListener::close() {
    std::unique_lock lock(descriptor_);
    closing_ = true;
    std::error_code ignored;
    socket_.close(ignored);
}

}  // namespace ostrel::engine
