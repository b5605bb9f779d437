#include "ostrel-engine/proxy/tcp.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <mutex>
#include <span>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "ostrel-engine/faults/dynamic_stream.hpp"
#include "ostrel-engine/observed_stream.hpp"
#include "ostrel-engine/proxy/address.hpp"
#include "ostrel-engine/proxy/backoff.hpp"
#include "ostrel-engine/proxy/failure.hpp"
#include "ostrel-engine/proxy/running.hpp"
#include "ostrel-engine/proxy/stream_socket.hpp"
#include "ostrel-engine/rt/oneshot.hpp"
#include "ostrel-engine/rt/serial_context.hpp"
#include "ostrel-engine/rt/socket_state.hpp"

namespace ostrel::engine {

namespace {

using asio::ip::tcp;
using model::TcpStreamOutcome;

constexpr size_t kRelayBufferMin = 8192;
constexpr size_t kRelayBufferMax = 256 * 1024;
constexpr int kBacklog = 128;

std::string accept_task_name(const std::string& proxy) {
    return "accept " + proxy;
}

// One client connection, owned by its task and touched only on its executor: a strand of its
// own, or a worker that runs one handler at a time.
struct Connection {
    Connection(tcp::socket client_socket, Descriptor upstream_descriptor,
               const tcp::endpoint& client_peer, const rt::Executor& strand_executor)
        : strand(strand_executor),
          peer(client_peer),
          client(std::move(client_socket)),
          upstream(strand),
          reserved(std::move(upstream_descriptor)) {}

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
    void time_out() {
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
    tcp::endpoint peer;  // the client's address, as accept reported it
    tcp::socket client;
    tcp::socket upstream;
    // The upstream socket, made before the client was accepted, when the upstream is an
    // address; unregistered until its connection attempt has begun.
    Descriptor reserved;
    std::optional<tcp::resolver> resolver;  // made only for an upstream given by name
    std::unique_ptr<DynamicFaultStream> stream;
    bool stopping = false;
    bool relay_aborted = false;
    bool timed_out = false;
    // Set on the strand; read elsewhere only to skip connections that are done connecting.
    std::atomic<bool> connecting{false};
};

// The limit on reaching the upstream, kept for all connections of a proxy with one timer instead
// of one each: every limit has the same length, so they run out in the order they were set.
// Entries hold connections weakly; one that ended is dropped when it reaches the front.
class ConnectLimits : public std::enable_shared_from_this<ConnectLimits> {
  public:
    explicit ConnectLimits(const rt::Executor& executor) : timer_(executor) {}

    // From the connection's strand, as its attempt begins.
    void watch(const std::shared_ptr<Connection>& conn) {
        const auto deadline = std::chrono::steady_clock::now() + kUpstreamConnectLimit;
        std::lock_guard lock(mutex_);
        while (!entries_.empty() && entries_.front().conn.expired()) entries_.pop_front();
        entries_.push_back(Entry{deadline, conn});
        if (!armed_) arm(deadline);
    }

  private:
    struct Entry {
        std::chrono::steady_clock::time_point deadline;
        std::weak_ptr<Connection> conn;
    };

    void arm(std::chrono::steady_clock::time_point deadline) {
        armed_ = true;
        timer_.expires_at(deadline);
        timer_.async_wait([weak = weak_from_this()](std::error_code) {
            if (auto self = weak.lock()) self->expire();
        });
    }

    void expire() {
        std::vector<std::shared_ptr<Connection>> late;
        {
            std::lock_guard lock(mutex_);
            armed_ = false;
            const auto now = std::chrono::steady_clock::now();
            while (!entries_.empty() &&
                   (entries_.front().deadline <= now || entries_.front().conn.expired())) {
                auto conn = entries_.front().conn.lock();
                if (conn && conn->connecting.load()) late.push_back(std::move(conn));
                entries_.pop_front();
            }
            if (!entries_.empty()) arm(entries_.front().deadline);
        }
        // The strand decides: the attempt may have ended meanwhile.
        for (auto& conn : late) {
            asio::post(conn->strand, [conn] {
                if (conn->connecting.load() && !conn->stopping) conn->time_out();
            });
        }
    }

    std::mutex mutex_;  // guards what follows, the timer included
    asio::steady_timer timer_;
    std::deque<Entry> entries_;
    bool armed_ = false;
};

struct ProxyState {
    std::string name;
    std::string upstream;
    // The upstream read once as an address; none when it is a name, resolved anew each time.
    std::optional<tcp::endpoint> upstream_address;
    FaultRuntime runtime;
    rt::CancellationToken token;
    ObservationRecorder recorder;
};

// Connects to the upstream's address, or resolves its name anew and tries the addresses in
// order; the last failure counts.
asio::awaitable<std::expected<void, IoError>> connect_upstream(Connection& conn,
                                                               const ProxyState& proxy) {
    std::vector<tcp::endpoint> resolved;
    std::span<const tcp::endpoint> candidates;
    if (proxy.upstream_address) {
        candidates = std::span(&*proxy.upstream_address, 1);
    } else {
        auto host_port = split_host_port(proxy.upstream);
        if (!host_port) {
            co_return std::unexpected(IoError{std::make_error_code(std::errc::invalid_argument),
                                              "invalid socket address"});
        }
        // A stop or a time-out before the resolver exists has nothing to cancel.
        if (conn.stopping || conn.timed_out) co_return std::unexpected(IoError{});
        auto& resolver = conn.resolver.emplace(conn.strand);
        auto [ec, results] =
            co_await resolver.async_resolve(host_port->host, host_port->port, rt::use_tuple);
        if (ec) co_return std::unexpected(IoError{rt::os_error(ec), {}});
        for (const auto& entry : results) resolved.push_back(entry.endpoint());
        if (resolved.empty()) {
            co_return std::unexpected(IoError{std::make_error_code(std::errc::invalid_argument),
                                              "could not resolve to any address"});
        }
        candidates = resolved;
    }
    std::error_code last;
    for (const auto& endpoint : candidates) {
        if (conn.stopping || conn.timed_out) break;
        std::error_code ignored;
        conn.upstream.close(ignored);
        // The socket made before the client was accepted serves the first attempt.
        last = co_await connect_to(conn.upstream, endpoint, conn.reserved);
        if (!last) co_return std::expected<void, IoError>{};
    }
    co_return std::unexpected(IoError{rt::os_error(last), {}});
}

// A relay direction's buffer. It starts small and doubles, up to kRelayBufferMax, each time a
// read fills it, so a bulk transfer moves large chunks per system call; a short read drops it
// back to the small size, so a direction waiting for data holds no more than that.
class RelayBuffer {
  public:
    std::span<std::byte> get() {
        if (!data_) data_ = std::make_unique_for_overwrite<std::byte[]>(size_);
        return {data_.get(), size_};
    }

    // After the `n` bytes of the last read were passed on.
    void used(size_t n) {
        if (n == size_ && size_ < kRelayBufferMax) {
            size_ *= 2;
            data_.reset();
        } else if (n < kRelayBufferMin && size_ > kRelayBufferMin) {
            data_.reset();
            size_ = kRelayBufferMin;
        }
    }

  private:
    size_t size_ = kRelayBufferMin;
    std::unique_ptr<std::byte[]> data_;
};

bool would_block(const std::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Writes everything to the upstream socket: the non-blocking attempt first, a wait for room
// only when the socket is full.
asio::awaitable<std::error_code> write_upstream(Connection& conn, std::span<const std::byte> data) {
    size_t written = 0;
    while (written < data.size()) {
        if (!conn.relaying()) co_return asio::error::operation_aborted;
        std::error_code ec;
        const size_t count = conn.upstream.write_some(
            asio::buffer(data.data() + written, data.size() - written), ec);
        if (would_block(ec)) {
            auto [wait_ec] =
                co_await conn.upstream.async_wait(tcp::socket::wait_write, rt::use_tuple);
            if (wait_ec) co_return wait_ec;
            continue;
        }
        if (ec) co_return ec;
        if (count == 0) co_return make_error_code(StreamErrc::write_zero);
        written += count;
    }
    co_return std::error_code();
}

// The two ends of a relayed connection.
enum class Peer { Client, Upstream };

// How a relay direction ended: with no error at end of stream, or with the error of the peer
// whose socket gave it. A read or a write may fail on either socket: a write to a peer that has
// reset fails as surely as a read from it.
struct RelayEnd {
    std::error_code error;
    Peer failed = Peer::Client;
};

RelayEnd client_failed(std::error_code ec) {
    return {ec, Peer::Client};
}

RelayEnd upstream_failed(std::error_code ec) {
    return {ec, Peer::Upstream};
}

// The direction was ended from outside: the other one failed, or the connection is stopping.
RelayEnd aborted() {
    return {make_error_code(asio::error::operation_aborted)};
}

// Copies one direction until end of stream, then half-closes the destination.
asio::awaitable<RelayEnd> client_to_upstream(Connection& conn) {
    RelayBuffer buffer;
    for (;;) {
        const std::span<std::byte> space = buffer.get();
        auto n = co_await conn.stream->read(space);
        if (!n) co_return client_failed(n.error());
        if (*n == 0) {
            if (!conn.relaying()) co_return aborted();
            std::error_code ec;
            conn.upstream.shutdown(tcp::socket::shutdown_send, ec);
            co_return upstream_failed(ec);
        }
        if (auto ec = co_await write_upstream(conn, space.first(*n))) co_return upstream_failed(ec);
        buffer.used(*n);
    }
}

asio::awaitable<RelayEnd> upstream_to_client(Connection& conn) {
    RelayBuffer buffer;
    for (;;) {
        if (!conn.relaying()) co_return aborted();
        const std::span<std::byte> space = buffer.get();
        auto [ec, n] = co_await conn.upstream.async_read_some(
            asio::buffer(space.data(), space.size()), rt::use_tuple);
        if (ec == asio::error::eof) {
            if (auto flushed = co_await conn.stream->flush()) co_return client_failed(flushed);
            co_return client_failed(co_await conn.stream->shutdown());
        }
        if (ec) co_return upstream_failed(ec);
        size_t written = 0;
        while (written < n) {
            auto count = co_await conn.stream->write(space.subspan(written, n - written));
            if (!count) co_return client_failed(count.error());
            if (*count == 0) co_return client_failed(make_error_code(StreamErrc::write_zero));
            written += *count;
        }
        buffer.used(n);
    }
}

// Both directions at once; the first error ends both. The upstream-to-client direction runs as
// a coroutine of its own on the connection's strand, the other one in this frame; a one-shot
// joins them. (A parallel group of the two costs a shared state, a cancellation slot per
// operation of each direction and a hand-over per branch: a visible share of a short
// connection's cost.)
asio::awaitable<RelayEnd> relay(Connection& conn) {
    RelayEnd first;
    auto settle = [&conn, &first](const RelayEnd& end) {
        if (end.error && !first.error) {
            first = end;
            conn.abort_relay();
        }
    };
    // Carries the exception that direction ended with, if any.
    auto [joined, join] = rt::make_oneshot<std::exception_ptr>();
    // The handler runs on the strand as soon as that direction ends, so its error stops this
    // one at once. `settle` and `first` live in this frame, which waits for the handler below.
    asio::co_spawn(conn.strand, upstream_to_client(conn),
                   [&conn, &settle, joined = std::move(joined)](
                       std::exception_ptr crash, RelayEnd end) mutable {
                       if (crash) {
                           conn.abort_relay();
                       } else {
                           settle(end);
                       }
                       joined.send(crash);
                   });
    std::exception_ptr crash;
    try {
        RelayEnd end = co_await client_to_upstream(conn);
        settle(end);
    } catch (...) {
        crash = std::current_exception();
        conn.abort_relay();
    }
    // Empty only when the other direction's frame was destroyed unfinished, as the runtime
    // goes away.
    std::optional<std::exception_ptr> other_crash = co_await join.receive();
    if (crash) std::rethrow_exception(crash);
    if (other_crash && *other_crash) std::rethrow_exception(*other_crash);
    co_return first;
}

IoError relay_error(const std::error_code& ec) {
    return IoError{rt::os_error(ec), {}};
}

// Serves one client from announcement to close.
asio::awaitable<RunningTcpProxy::Result> forward(std::shared_ptr<Connection> conn,
                                                 std::shared_ptr<const ProxyState> proxy,
                                                 std::shared_ptr<ConnectLimits> limits) {
    auto id = model::Uuid::new_v4();
    auto metrics =
        std::make_shared<TransportMetrics>(model::TransportProtocol::Tcp, proxy->recorder.live());
    auto guard = co_await proxy->recorder.open(id, proxy->name, endpoint_text(conn->peer),
                                               proxy->upstream, metrics);
    if (!guard) co_return std::unexpected(guard.error());

    // The proxy's token reaches the connection through its accept loop, which stops it
    // wherever it waits, as it wakes it when the fault set changes.
    conn->connecting = true;
    limits->watch(conn);
    auto connected = co_await connect_upstream(*conn, *proxy);
    conn->connecting = false;

    // Outcomes are settled into named values before they are awaited on: g++ 12 mishandles
    // temporaries with destructors inside a co_await expression.
    TcpStreamOutcome outcome = TcpStreamOutcome::Completed;
    std::optional<model::TransportFailure> failure;
    // The peer to close with a reset because the other side failed: it learns of the failure as
    // it would without the proxy in between, and never takes it for an orderly end, which a
    // client reads as an empty reply or a complete one. A reset fault and a shutdown keep their
    // own close.
    std::optional<Peer> to_reset;
    if (conn->stopping) {
        outcome = TcpStreamOutcome::Cancelled;
    } else if (!connected || conn->timed_out) {
        IoError error = conn->timed_out
                            ? IoError{std::make_error_code(std::errc::timed_out),
                                      "connection attempt exceeded " +
                                          std::to_string(kUpstreamConnectLimit.count()) + "s"}
                            : connected.error();
        outcome = TcpStreamOutcome::UpstreamConnectFailed;
        failure = connection_failure(model::FailureStage::Connect, proxy->upstream, error);
        // The client's connect succeeded when the proxy accepted it; only a reset can still
        // tell it that the upstream was not reached.
        to_reset = Peer::Client;
    } else {
        auto ctx = std::make_shared<StreamContext>(metrics);
        auto base = std::make_unique<ObservedStream>(std::move(conn->client), ctx);
        conn->stream = std::make_unique<DynamicFaultStream>(proxy->runtime, std::move(base), ctx,
                                                            conn->strand);
        RelayEnd relayed = co_await relay(*conn);
        if (conn->stopping) {
            outcome = TcpStreamOutcome::Cancelled;
        } else if (!relayed.error) {
            outcome = TcpStreamOutcome::Completed;
        } else if (metrics->fault_record().connection_resets != 0) {
            outcome = TcpStreamOutcome::FaultReset;
        } else {
            outcome = TcpStreamOutcome::TransferFailed;
            failure = connection_failure(model::FailureStage::Transfer, proxy->upstream,
                                         relay_error(relayed.error));
            to_reset = relayed.failed == Peer::Client ? Peer::Upstream : Peer::Client;
        }
    }
    if (!guard->try_finish_tcp(outcome, failure)) {
        co_await std::move(*guard).finish_tcp(outcome, std::move(failure));
    }
    if (to_reset == Peer::Client) {
        if (conn->stream) {
            conn->stream->reset();
        } else {
            abort_on_close(conn->client);
        }
    } else if (to_reset == Peer::Upstream) {
        abort_on_close(conn->upstream);
    }
    // Closing the client socket of a connection armed by a reset fault, or above, sends the
    // reset. The sockets are closed explicitly, so that an armed one keeps its linger option.
    conn->stream.reset();
    std::error_code ignored;
    conn->client.close(ignored);
    conn->upstream.close(ignored);
    co_return RunningTcpProxy::Result{};
}

// The first failure of any accept loop of a proxy ends them all.
struct ProxyFailure {
    std::mutex mutex;  // guards `error`
    std::optional<EngineError> error;
    rt::CancellationToken raised;  // cancelled once `error` is set
};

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
    AcceptLoop(tcp::acceptor acceptor, std::shared_ptr<const ProxyState> proxy,
               std::shared_ptr<ProxyFailure> failure)
        : acceptor_(std::move(acceptor)), proxy_(std::move(proxy)), failure_(std::move(failure)) {
        if (proxy_->upstream_address) upstream_protocol_ = proxy_->upstream_address->protocol();
    }

    asio::awaitable<RunningTcpProxy::Result> run() {
        strand_ = co_await asio::this_coro::executor;
        wake_.emplace(strand_);
        pause_.emplace(strand_);
        limits_ = std::make_shared<ConnectLimits>(strand_);
        auto self = shared_from_this();
        auto interrupt = [](AcceptLoop& loop) { loop.interrupt(); };
        auto watch = when_cancelled(proxy_->token, interrupt);
        auto watch_siblings = when_cancelled(failure_->raised, interrupt);
        watch_faults();

        const bool serial = rt::runs_serially(acceptor_.get_executor());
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
            const rt::Executor conn_executor =
                serial ? acceptor_.get_executor() : rt::make_strand(acceptor_.get_executor());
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
                fail(EngineError(EngineError::Io{IoError{rt::os_error(ec), {}}}));
                break;
            }
            backoff.reset();
            start(std::move(socket), std::move(upstream), peer);
        }
        std::error_code ignored;
        acceptor_.close(ignored);
        upstream.reset();

        // Drain: wait for the connections to finish; an error ends the wait at once.
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                draining_ = true;
                if (connections_.empty()) break;
            }
            if (failed()) break;
            wake_->expires_at(asio::steady_timer::time_point::max());
            co_await wake_->async_wait(rt::use_tuple);
        }
        RunningTcpProxy::Result result;
        if (auto error = failure()) {
            result = std::unexpected(std::move(*error));
            stop_connections();
        }
        co_return result;
    }

    // An exception escaped run(): the proxy fails with what its task will report.
    void crashed(std::exception_ptr crash) {
        fail(EngineError(EngineError::ProxyTask{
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
        if (wake_) wake_->cancel();
        if (proxy_->token.is_cancelled()) stop_connections();
    }

    // On the loop's strand. Registers on the token of the fault set current now; once the set
    // is replaced, wakes every connection and watches the set that replaced it. A connection's
    // stack is built from the set current when its relay begins: either that is the set
    // watched, or its token was cancelled before, and the wake-up this posted is still to come.
    void watch_faults() {
        fault_watch_ = when_cancelled(proxy_->runtime.current()->token, [](AcceptLoop& loop) {
            loop.each_connection([](const std::shared_ptr<Connection>& conn) {
                if (conn->stream) conn->stream->wake();
            });
            loop.watch_faults();
        });
    }

    // Runs `then` on the loop's strand once `token` is cancelled, if the loop still lives. The
    // token's callback runs under its lock on the cancelling thread: it only posts.
    template <typename Then>
    rt::CancellationToken::Registration when_cancelled(const rt::CancellationToken& token,
                                                       Then then) {
        return token.on_cancel([weak = weak_from_this(), strand = strand_, then] {
            asio::post(strand, [weak, then] {
                if (auto loop = weak.lock()) then(*loop);
            });
        });
    }

    void stop_connections() {
        each_connection([](const std::shared_ptr<Connection>& conn) { conn->stop(); });
    }

    // Runs `action` on each connection's strand for every connection in the table now.
    template <typename Action>
    void each_connection(Action action) {
        std::lock_guard lock(mutex_);
        for (auto& [key, conn] : connections_) {
            asio::post(conn->strand, [conn, action] { action(conn); });
        }
    }

    bool failed() const { return failure_->raised.is_cancelled(); }

    std::optional<EngineError> failure() const {
        std::lock_guard lock(failure_->mutex);
        return failure_->error;
    }

    // From any executor: the first failure ends every loop of the proxy.
    void fail(EngineError error) {
        {
            std::lock_guard lock(failure_->mutex);
            if (failure_->error) return;
            failure_->error = std::move(error);
        }
        failure_->raised.cancel();
    }

    void start(tcp::socket socket, Descriptor upstream, const tcp::endpoint& peer) {
        auto conn_strand = socket.get_executor();
        // Not make_shared: the connect limits hold connections weakly for up to the limit's
        // length, and a weak reference must not keep the whole connection's memory.
        std::shared_ptr<Connection> conn(
            new Connection(std::move(socket), std::move(upstream), peer, conn_strand));
        uint64_t key = 0;
        {
            std::lock_guard lock(mutex_);
            key = next_key_++;
            connections_.emplace(key, conn);
        }
        // A stop that came before the connection joined the table did not reach it.
        if (proxy_->token.is_cancelled()) asio::post(conn_strand, [conn] { conn->stop(); });
        asio::co_spawn(conn_strand, forward(conn, proxy_, limits_),
                       [self = shared_from_this(), key](std::exception_ptr crash,
                                                        RunningTcpProxy::Result result) {
                           self->finished(key, crash, result);
                       });
    }

    // On the connection's strand. Only a failure, or an end while the loop drains, concerns
    // the loop's strand; a plain end needs no hand-over.
    void finished(uint64_t key, std::exception_ptr crash, const RunningTcpProxy::Result& result) {
        bool draining = false;
        {
            std::lock_guard lock(mutex_);
            connections_.erase(key);
            draining = draining_;
        }
        if (crash) {
            fail(EngineError(EngineError::ProxyTask{
                rt::TaskFailure{rt::TaskFailure::Kind::Crashed, "tcp connection of " + proxy_->name,
                                rt::detail::describe_exception(crash)}
                    .text()}));
        } else if (!result) {
            fail(result.error());
        }
        if (draining) {
            asio::post(strand_, [self = shared_from_this()] {
                if (self->wake_) self->wake_->cancel();
            });
        }
    }

    tcp::acceptor acceptor_;
    std::shared_ptr<const ProxyState> proxy_;
    std::shared_ptr<ProxyFailure> failure_;
    std::optional<tcp> upstream_protocol_;  // when the upstream is an address, not a name
    rt::Executor strand_;
    std::optional<asio::steady_timer> wake_;
    std::optional<asio::steady_timer> pause_;
    std::shared_ptr<ConnectLimits> limits_;
    asio::cancellation_signal accept_signal_;
    rt::CancellationToken::Registration fault_watch_;  // on the current fault set's token

    std::mutex mutex_;  // guards what follows
    std::unordered_map<uint64_t, std::shared_ptr<Connection>> connections_;
    uint64_t next_key_ = 0;
    bool draining_ = false;
};

}  // namespace

std::expected<RunningTcpProxy, IoError> RunningTcpProxy::bind(
    const tcp::endpoint& listen, std::string name, std::string upstream, FaultRuntime runtime,
    rt::CancellationToken token, ObservationRecorder recorder, const rt::Executor& executor,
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

    auto address = parse_socket_address(upstream);
    auto proxy = std::make_shared<const ProxyState>(
        ProxyState{std::move(name), std::move(upstream), std::move(address), std::move(runtime),
                   std::move(token), std::move(recorder)});
    auto failure = std::make_shared<ProxyFailure>();
    std::vector<rt::Task<Result>> loops;
    for (auto& each : acceptors) {
        auto loop_executor = each.get_executor();
        auto loop = std::make_shared<AcceptLoop>(std::move(each), proxy, failure);
        loops.push_back(rt::Task<Result>::spawn(
            loop_executor,
            [](std::shared_ptr<AcceptLoop> loop) -> asio::awaitable<Result> {
                try {
                    co_return co_await loop->run();
                } catch (...) {
                    // A crash ends the other loops as any failure does; the task reports it.
                    loop->crashed(std::current_exception());
                    throw;
                }
            }(loop),
            accept_task_name(proxy->name)));
    }
    return RunningTcpProxy(local, std::move(loops));
}

asio::awaitable<RunningTcpProxy::Result> RunningTcpProxy::join() && {
    // Every loop is awaited, so that none of the proxy's connections outlives the join; a
    // failure of one ends the others, and the first one found is the proxy's.
    auto loops = std::move(loops_);
    Result result;
    for (auto& loop : loops) {
        Result ended = co_await join_proxy_task(loop);
        if (!ended && result) result = std::move(ended);
    }
    co_return result;
}

}  // namespace ostrel::engine
