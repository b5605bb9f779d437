#pragma once

// The engine's one reach into Asio's private state: the flags a socket keeps about its
// descriptor. Each flag Asio sets by a system call the engine has already made costs one more
// call per socket; on a short connection's path that is a visible share. The names reached are
// Asio's implementation details, so this is checked against the Asio it was written for: a
// different Asio fails the build here, and the flags' meaning must then be checked again in
// asio/detail/socket_ops.hpp and asio/detail/reactive_socket_service_base.hpp.

#include <unistd.h>

#include <type_traits>

#include "ostrel-engine/rt/asio.hpp"

// Written against Asio 1.22 (Debian 12's libasio-dev, 1.22.1); the 1.2x series keeps these flags.
static_assert(ASIO_VERSION >= 102200 && ASIO_VERSION < 103000,
              "rt/socket_state.hpp reaches into Asio's socket state: check it against this Asio");
static_assert(std::is_same_v<asio::detail::socket_ops::state_type, unsigned char>);
static_assert(asio::detail::socket_ops::possible_dup != asio::detail::socket_ops::non_blocking);

namespace ostrel::engine::rt {

namespace detail {

// Reaches a socket's state flags through its protected implementation: a pointer to the member,
// named through a derived class, applies to any socket of the base type.
template <typename Protocol, typename SocketExecutor>
struct SocketState : asio::basic_socket<Protocol, SocketExecutor> {
    static auto& of(asio::basic_socket<Protocol, SocketExecutor>& socket) {
        constexpr auto impl = &SocketState::impl_;
        return (socket.*impl).get_implementation().state_;
    }
};

}  // namespace detail

// Asio counts a descriptor it adopts, through assign() or an accept, as one that may have been
// dup()-ed: closing it would then leave its epoll registration behind, so Asio removes that first,
// one more system call per socket. Where the socket is the descriptor's only holder, this tells
// Asio so, and closing alone takes it out of epoll.
template <typename Protocol, typename SocketExecutor>
void hold_alone(asio::basic_socket<Protocol, SocketExecutor>& socket) {
    detail::SocketState<Protocol, SocketExecutor>::of(socket) &=
        static_cast<asio::detail::socket_ops::state_type>(~asio::detail::socket_ops::possible_dup);
}

// Asio learns that a socket is non-blocking only by making it so, a system call, even when the
// descriptor was made non-blocking at creation; this records that it already is.
template <typename Protocol, typename SocketExecutor>
void known_non_blocking(asio::basic_socket<Protocol, SocketExecutor>& socket) {
    detail::SocketState<Protocol, SocketExecutor>::of(socket) |=
        asio::detail::socket_ops::non_blocking;
}

// Hands `socket` a descriptor that was made non-blocking and that nothing else holds, saying
// both to Asio; closes the descriptor when the socket cannot take it.
template <typename Protocol, typename SocketExecutor>
std::error_code adopt(asio::basic_socket<Protocol, SocketExecutor>& socket,
                      const Protocol& protocol, int fd) {
    std::error_code ec;
    socket.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
        return ec;
    }
    hold_alone(socket);
    known_non_blocking(socket);
    return ec;
}

}  // namespace ostrel::engine::rt
