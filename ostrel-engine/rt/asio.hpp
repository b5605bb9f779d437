#pragma once

// One place that pulls in Asio with the pieces the engine uses, so every file sees the same
// configuration.

#include <unistd.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

namespace ostrel::engine::rt {

using Executor = asio::any_io_executor;

// An io_context that one thread alone runs: its handlers never run two at a time, so its own
// executor already serialises what is posted to it, as a strand would. Other threads may still
// post to it. The hint keeps work it posts to itself in that thread's queue. Its services can be
// shut down ahead of its destruction.
class SerialContext : public asio::io_context {
  public:
    SerialContext() : asio::io_context(1) { asio::make_service<Mark>(*this); }
    void shut_down() { shutdown(); }

    // Marks the context as one (io_context has no virtual member to tell it by its type).
    class Mark : public asio::execution_context::service {
      public:
        static inline asio::execution_context::id id;
        explicit Mark(asio::execution_context& owner) : service(owner) {}

      private:
        void shutdown() override {}
    };
};

// Whether `executor` belongs to a SerialContext. Looks up a service: a lock, so callers that ask
// for every connection ask once and keep the answer.
inline bool runs_serially(const Executor& executor) {
    const auto* plain = executor.target<asio::io_context::executor_type>();
    return plain != nullptr && asio::has_service<SerialContext::Mark>(plain->context());
}

// A strand for `executor`: the executor itself where it belongs to a SerialContext, which needs
// none (a strand there costs a lock and a queue per handler, and serialises nothing more).
// Otherwise a strand over the io_context's own executor where `executor` is one: such a strand
// fits inside an any_io_executor, while a strand over a type-erased executor lives on the heap
// and every `prefer` Asio makes on it (one per asynchronous operation) allocates a copy.
inline Executor make_strand(const Executor& executor) {
    if (runs_serially(executor)) return executor;
    if (const auto* plain = executor.target<asio::io_context::executor_type>()) {
        return asio::make_strand(*plain);
    }
    return asio::make_strand(executor);
}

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

// `co_await op(..., use_tuple)` returns (error_code, results...) instead of throwing: the data
// path treats end of stream, resets and cancellation as ordinary outcomes.
inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Asio reports operating-system errors in a category of its own whose codes do not compare
// equal to std::errc values; this gives them the system's category.
inline std::error_code os_error(const std::error_code& code) {
    if (code.category() == asio::error::get_system_category()) {
        return {code.value(), std::system_category()};
    }
    return code;
}

}  // namespace ostrel::engine::rt
