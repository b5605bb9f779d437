#include "ostrel-engine/proxy/tcp_accept_loop.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <optional>
#include <tuple>

#include "ostrel-engine/proxy/backoff.hpp"
#include "ostrel-engine/proxy/stream_socket.hpp"
#include "ostrel-engine/rt/serial_context.hpp"
#include "ostrel-engine/rt/socket_state.hpp"

namespace ostrel::engine {

namespace {

using asio::ip::tcp;

std::string accept_task_name(const std::string& proxy) {
    return "accept " + proxy;
}

// An accept task and the connections it started. The connection table is shared with the
// connections' executors behind a mutex, so a connection that ends needs no hand-over to the
// loop's strand unless it failed or the loop is draining.
//
// The loop alone listens to the proxy's token and to the fault set's, and passes a stop or a
// new set on to each connection in its table: one registration per loop instead of two per
// connection on tokens that every thread's connections share.
class AcceptLoop : public std::enable_shared_from_this<AcceptLoop> {
  public:
    // Each connection gets a strand of its own over the acceptor's executor; where that is a
    // context one thread runs, the strand is the executor itself and the connection stays on
    // the context that accepted it.
    AcceptLoop(tcp::acceptor acceptor, std::shared_ptr<const TcpProxyState> proxy,
               std::shared_ptr<FirstFailure> failure)
        : acceptor_(std::move(acceptor)), proxy_(std::move(proxy)), failure_(std::move(failure)) {
        if (proxy_->upstream_address) upstream_protocol_ = proxy_->upstream_address->protocol();
    }

    asio::awaitable<ProxyResult> run() {
        strand_ = co_await asio::this_coro::executor;
        pause_.emplace(strand_);
        limits_ = std::make_shared<ConnectLimits>(strand_, kUpstreamConnectLimit);
        connections_ = std::make_shared<RunningTable<Connection>>(
            strand_, failure_, "tcp connection of " + proxy_->name);
        auto self = shared_from_this();
        auto interrupt = [](AcceptLoop& loop) { loop.interrupt(); };
        auto watch = when_cancelled(proxy_->token, interrupt);
        auto watch_siblings = when_cancelled(failure_->raised(), interrupt);
        watch_faults();

        const rt::StrandSource strands(acceptor_.get_executor());
        Backoff backoff;
        // Where the upstream is an address, its socket is made before the client is accepted:
        // a client is never accepted only to be dropped for want of a descriptor on the other
        // side (another loop may take the last one in between). It is kept across accepts that
        // fail, so a loop out of descriptors neither frees nor takes one while it waits. Any
        // other failure to make it is left to the connection attempt, which reports it.
        Descriptor upstream;
        while (!proxy_->token.is_cancelled() && !failed()) {
            tcp::endpoint peer;
            // A named value: g++ 12 destroys a temporary made inside a co_await expression
            // twice.
            const rt::Executor conn_executor = strands.next();
            if (upstream_protocol_ && !upstream.valid()) {
                upstream = make_stream_socket(*upstream_protocol_);
                if (!upstream.valid() &&
                    is_resource_error(std::error_code(errno, std::system_category()))) {
                    if (proxy_->token.is_cancelled() || failed()) break;
                    co_await pause(backoff);
                    continue;
                }
            }
            auto [ec, socket] = co_await accept_client(conn_executor, peer);
            if (ec == asio::error::operation_aborted) continue;
            if (is_resource_error(ec)) {
                // The listener is sound; wait for descriptors or memory to come back.
                if (proxy_->token.is_cancelled() || failed()) break;
                co_await pause(backoff);
                continue;
            }
            if (ec) {
                failure_->set(EngineError(EngineError::Io{IoError{rt::os_error(ec), {}}}));
                break;
            }
            backoff.reset();
            start(std::move(socket), std::move(upstream), peer);
        }
        std::error_code ignored;
        acceptor_.close(ignored);
        upstream.reset();

        // Every connection was stopped at shutdown and ends on its own; a failure ends the wait
        // at once and stops them.
        co_return co_await connections_->wind_down();
    }

    // An exception escaped run(): the proxy fails with what its task will report.
    void crashed(std::exception_ptr crash) {
        failure_->set(EngineError(EngineError::ProxyTask{
            rt::TaskFailure{rt::TaskFailure::Kind::Crashed, accept_task_name(proxy_->name),
                            rt::detail::describe_exception(crash)}
                .text()}));
    }

  private:
    // Takes the next client, waiting only when none is queued. Asio's own accept makes the
    // descriptor without flags: it would be inherited by every process the caller starts,
    // which would hold the connection open after the proxy closed it (a reset fault's reset
    // included), and setting it non-blocking would cost a system call of its own.
    asio::awaitable<std::tuple<std::error_code, tcp::socket>> accept_client(
        const rt::Executor& executor, tcp::endpoint& peer) {
        for (;;) {
            socklen_t length = static_cast<socklen_t>(peer.capacity());
            const int fd = ::accept4(acceptor_.native_handle(), peer.data(), &length,
                                     SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                peer.resize(length);
                tcp::socket socket(executor);
                std::error_code ec = rt::adopt(socket, peer.protocol(), fd);
                co_return std::tuple(ec, std::move(socket));
            }
            const int error = errno;
            // A client that gave up while queued, or a signal: try the next one.
            if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
            if (error != EAGAIN && error != EWOULDBLOCK) {
                co_return std::tuple(std::error_code(error, std::system_category()),
                                     tcp::socket(executor));
            }
            auto [ec] = co_await acceptor_.async_wait(
                tcp::acceptor::wait_read,
                asio::bind_cancellation_slot(accept_signal_.slot(), rt::use_tuple));
            if (ec) co_return std::tuple(ec, tcp::socket(executor));
        }
    }

    // Waits for descriptors or memory to come back; ends at once on shutdown or a failure.
    asio::awaitable<void> pause(Backoff& backoff) {
        pause_->expires_after(backoff.next());
        co_await pause_->async_wait(
            asio::bind_cancellation_slot(accept_signal_.slot(), rt::use_tuple));
    }

    // On the loop's strand: the proxy is shutting down, or a sibling loop failed.
    void interrupt() {
        accept_signal_.emit(asio::cancellation_type::terminal);
        connections_->wake();
        if (proxy_->token.is_cancelled()) connections_->stop_all();
    }

    // On the loop's strand. Registers on the token of the fault set current now; once the set
    // is replaced, wakes every connection and watches the set that replaced it. A connection's
    // stack is built from the set current when its relay begins: either that is the set
    // watched, or its token was cancelled before, and the wake-up this posted is still to come.
    void watch_faults() {
        fault_watch_ = when_cancelled(proxy_->runtime.current()->token, [](AcceptLoop& loop) {
            loop.connections_->each([](const std::shared_ptr<Connection>& conn) {
                if (conn->stream) conn->stream->wake();
            });
            loop.watch_faults();
        });
    }

    template <typename Then>
    rt::CancellationToken::Registration when_cancelled(const rt::CancellationToken& token,
                                                       Then then) {
        return run_when_cancelled(token, weak_from_this(), strand_, std::move(then));
    }

    bool failed() const { return failure_->failed(); }

    void start(tcp::socket socket, Descriptor upstream, const tcp::endpoint& peer) {
        auto conn = std::make_shared<Connection>(std::move(socket), std::move(upstream), peer,
                                                 limits_);
        connections_->start(conn, [proxy = proxy_](std::shared_ptr<Connection> conn) {
            return serve_connection(std::move(conn), proxy);
        });
    }

    tcp::acceptor acceptor_;
    std::shared_ptr<const TcpProxyState> proxy_;
    std::shared_ptr<FirstFailure> failure_;
    std::optional<tcp> upstream_protocol_;  // when the upstream is an address, not a name
    rt::Executor strand_;
    std::optional<asio::steady_timer> pause_;
    std::shared_ptr<ConnectLimits> limits_;
    std::shared_ptr<RunningTable<Connection>> connections_;
    asio::cancellation_signal accept_signal_;
    rt::CancellationToken::Registration fault_watch_;  // on the current fault set's token
};

}  // namespace

rt::Task<ProxyResult> spawn_accept_loop(tcp::acceptor acceptor,
                                        std::shared_ptr<const TcpProxyState> proxy,
                                        std::shared_ptr<FirstFailure> failure) {
    auto executor = acceptor.get_executor();
    std::string name = accept_task_name(proxy->name);
    auto loop = std::make_shared<AcceptLoop>(std::move(acceptor), std::move(proxy),
                                             std::move(failure));
    return rt::Task<ProxyResult>::spawn(
        executor,
        [](std::shared_ptr<AcceptLoop> loop) -> asio::awaitable<ProxyResult> {
            try {
                co_return co_await loop->run();
            } catch (...) {
                // A crash ends the other loops as any failure does; the task reports it.
                loop->crashed(std::current_exception());
                throw;
            }
        }(std::move(loop)),
        std::move(name));
}

}  // namespace ostrel::engine
