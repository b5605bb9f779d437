#include "ostrel-engine/proxy/tcp_listener.hpp"

#include <fcntl.h>

#include <cerrno>

#include "ostrel-engine/proxy/stream_socket.hpp"

namespace ostrel::engine {

using asio::ip::tcp;

namespace {

constexpr int kBacklog = 128;

}  // namespace

std::expected<TcpListener, IoError> bind_tcp_listener(const tcp::endpoint& listen,
                                                      const rt::Executor& executor,
                                                      std::span<const rt::Executor> workers) {
    // The listening socket is closed on exec from the start. Assigned rather than opened, Asio
    // treats the descriptor as one that may be shared and takes it out of the reactor's epoll
    // set before closing it: the socket lives on in the workers' copies, and the kernel would
    // keep it registered under the closed descriptor, waking that reactor on every client.
    tcp::acceptor acceptor(executor);
    std::error_code ec;
    if (Descriptor fd = make_stream_socket(listen.protocol()); !fd.valid()) {
        ec = std::error_code(errno, std::system_category());
    } else {
        acceptor.assign(listen.protocol(), fd.get(), ec);
        if (!ec) fd.release();
    }
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(listen, ec);
    if (!ec) acceptor.listen(kBacklog, ec);
    if (!ec) acceptor.non_blocking(true, ec);
    tcp::endpoint local;
    if (!ec) local = acceptor.local_endpoint(ec);

    // One acceptor per worker, each on its own descriptor of the one listening socket: the
    // worker that wins a connection's accept serves it. The copies are closed on exec, so a
    // process the caller starts cannot keep the port open after the proxy ends.
    std::vector<tcp::acceptor> acceptors;
    for (const auto& worker : workers) {
        if (ec) break;
        Descriptor copy(::fcntl(acceptor.native_handle(), F_DUPFD_CLOEXEC, 0));
        if (!copy.valid()) {
            ec = std::error_code(errno, std::system_category());
            break;
        }
        tcp::acceptor& added = acceptors.emplace_back(worker);
        added.assign(listen.protocol(), copy.get(), ec);
        if (!ec) {
            copy.release();
            added.non_blocking(true, ec);
        }
    }
    if (ec) return std::unexpected(IoError{rt::os_error(ec), {}});
    if (acceptors.empty()) {
        acceptors.push_back(std::move(acceptor));
    } else {
        std::error_code ignored;
        acceptor.close(ignored);
    }
    return TcpListener{std::move(acceptors), local};
}

}  // namespace ostrel::engine
