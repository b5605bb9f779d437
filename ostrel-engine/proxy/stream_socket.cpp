/*
 * Creates non-blocking TCP sockets with Nagle's delay turned off and connects them without
 * blocking. It also sets a zero-time linger so that closing a socket sends a reset. connect_to
 * starts the connect on a raw descriptor and hands it to the reactor only afterwards. If the
 * connect is still in progress, it waits for the socket to become writable and then reads the
 * result from SO_ERROR.
 */
#include "ostrel-engine/proxy/stream_socket.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <tuple>

#include "ostrel-engine/rt/socket_state.hpp"

namespace ostrel::engine {

using asio::ip::tcp;

Descriptor make_stream_socket(const tcp& protocol) {
    Descriptor fd(::socket(protocol.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                           protocol.protocol()));
    const int on = 1;
    if (fd.valid() && ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
        // Closing the descriptor in reset() may overwrite errno, so the setsockopt error is saved
        // here and restored for the caller to read.
        const int error = errno;
        fd.reset();
        errno = error;
    }
    return fd;
}

asio::awaitable<std::error_code> connect_to(tcp::socket& socket, const tcp::endpoint& endpoint,
                                            Descriptor& reserved) {
    // A valid reserved descriptor is moved out, so a later call with the same reserved makes a
    // fresh socket.
    Descriptor fd =
        reserved.valid() ? std::move(reserved) : make_stream_socket(endpoint.protocol());
    if (!fd.valid()) co_return std::error_code(errno, std::system_category());
    const bool done = ::connect(fd.get(), endpoint.data(), endpoint.size()) == 0;
    // On any other error, fd still owns the descriptor and closes it when the coroutine returns.
    if (!done && errno != EINPROGRESS && errno != EINTR) {
        co_return std::error_code(errno, std::system_category());
    }
    if (std::error_code ec = rt::adopt(socket, endpoint.protocol(), fd.release())) co_return ec;
    if (done) co_return std::error_code();
    auto [wait_ec] = co_await socket.async_wait(tcp::socket::wait_write, rt::use_tuple);
    if (wait_ec) co_return wait_ec;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        co_return std::error_code(errno, std::system_category());
    }
    // An error value of zero makes an empty error_code, which means the connect succeeded.
    co_return std::error_code(error, std::system_category());
}

void abort_on_close(tcp::socket& socket) {
    std::error_code ignored;
    // A failure to set the option is ignored, so the socket then closes normally.
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
}

}  // namespace ostrel::engine
