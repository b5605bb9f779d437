#include "ostrel-engine/proxy/udp_receive_loop.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "ostrel-engine/faults/dns.hpp"
#include "ostrel-engine/proxy/backoff.hpp"
#include "ostrel-engine/proxy/udp.hpp"
#include "ostrel-engine/rt/serial_context.hpp"

namespace ostrel::engine {

namespace {

using asio::ip::udp;

// Datagrams taken by one system call. Each has room for the largest datagram; the pages of a
// slot that only small datagrams land in are never touched, so the batch costs little memory.
constexpr size_t kBatch = 16;

// Batches taken before the loop lets the strand's other work (shutdown, failed exchanges) run.
constexpr size_t kBatchesPerTurn = 4;

// The datagrams of one recvmmsg call, and where each came from.
class ReceiveBatch {
  public:
    ReceiveBatch() : data_(std::make_unique_for_overwrite<std::byte[]>(kBatch * kMaxDatagram)) {}

    // Takes up to kBatch datagrams that are ready, without waiting: their count, 0 when none is
    // ready, or the error.
    std::expected<size_t, std::error_code> receive(int fd) {
        for (size_t i = 0; i < kBatch; ++i) {
            iov_[i] = iovec{data_.get() + i * kMaxDatagram, kMaxDatagram};
            headers_[i] = mmsghdr{};
            headers_[i].msg_hdr.msg_name = &from_[i];
            headers_[i].msg_hdr.msg_namelen = sizeof(from_[i]);
            headers_[i].msg_hdr.msg_iov = &iov_[i];
            headers_[i].msg_hdr.msg_iovlen = 1;
        }
        for (;;) {
            const int n = ::recvmmsg(fd, headers_.data(), kBatch, MSG_DONTWAIT, nullptr);
            if (n >= 0) return static_cast<size_t>(n);
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            return std::unexpected(std::error_code(errno, std::system_category()));
        }
    }

    std::span<const std::byte> datagram(size_t i) const {
        return {data_.get() + i * kMaxDatagram, headers_[i].msg_len};
    }

    udp::endpoint sender(size_t i) const {
        udp::endpoint endpoint;
        const size_t length =
            std::min<size_t>(headers_[i].msg_hdr.msg_namelen, endpoint.capacity());
        std::memcpy(endpoint.data(), &from_[i], length);
        endpoint.resize(length);
        return endpoint;
    }

  private:
    std::unique_ptr<std::byte[]> data_;
    std::array<mmsghdr, kBatch> headers_{};
    std::array<iovec, kBatch> iov_{};
    std::array<sockaddr_storage, kBatch> from_{};
};

class ReceiveLoop : public std::enable_shared_from_this<ReceiveLoop> {
  public:
    ReceiveLoop(std::shared_ptr<const UdpProxyState> proxy, const rt::Executor& executor)
        : proxy_(std::move(proxy)), strands_(executor) {}

    asio::awaitable<ProxyResult> run() {
        strand_ = co_await asio::this_coro::executor;
        UdpListener& listener = *proxy_->listener;
        listener.set_strand(strand_);
        pause_.emplace(strand_);
        exchanges_ = std::make_shared<RunningTable<Exchange>>(strand_, failure_,
                                                              "udp exchange of " + proxy_->name);
        auto self = shared_from_this();
        auto interrupt = [](ReceiveLoop& loop) { loop.interrupt(); };
        auto watch = when_cancelled(proxy_->token, interrupt);
        auto watch_failure = when_cancelled(failure_->raised(), interrupt);

        auto batch = std::make_unique<ReceiveBatch>();
        Backoff backoff;
        size_t batches = 0;
        while (!proxy_->token.is_cancelled() && !failure_->failed()) {
            auto received = batch->receive(listener.socket().native_handle());
            if (received && *received > 0) {
                backoff.reset();
                if (auto ended = co_await take(*batch, *received); !ended) {
                    failure_->set(std::move(ended.error()));
                    break;
                }
                if (++batches == kBatchesPerTurn) {
                    batches = 0;
                    co_await asio::post(strand_, asio::use_awaitable);
                }
                continue;
            }
            batches = 0;
            std::error_code ec = received ? std::error_code() : received.error();
            if (!ec) {
                // Nothing is ready: wait until something is.
                auto [waited] = co_await listener.socket().async_wait(
                    udp::socket::wait_read,
                    asio::bind_cancellation_slot(receive_signal_.slot(), rt::use_tuple));
                ec = waited;
                if (!ec || ec == asio::error::operation_aborted) continue;
            }
            if (is_resource_error(ec)) {
                // The socket is sound; the kernel is short of memory. Pause, bound to shutdown
                // and to failed exchanges, while finished exchanges are still reaped.
                if (proxy_->token.is_cancelled() || failure_->failed()) break;
                pause_->expires_after(backoff.next());
                co_await pause_->async_wait(
                    asio::bind_cancellation_slot(receive_signal_.slot(), rt::use_tuple));
                continue;
            }
            failure_->set(EngineError(EngineError::Io{IoError{rt::os_error(ec), {}}}));
            break;
        }
        batch.reset();
        listener.close_for_replies();
        // Every exchange was stopped at shutdown and ends on its own; a failure ends the wait at
        // once and stops them.
        ProxyResult result = co_await exchanges_->wind_down();
        listener.close();
        co_return result;
    }

  private:
    // Starts an exchange for each datagram of the batch. The fault set is read once for the
    // batch: a set installed meanwhile acts from the exchanges' own steps on.
    asio::awaitable<ProxyResult> take(const ReceiveBatch& batch, size_t count) {
        const std::shared_ptr<const ActiveFaults> set = proxy_->runtime.current();
        const model::DnsFault* dns = immediate_dns_fault(*set);
        for (size_t i = 0; i < count; ++i) {
            const std::span<const std::byte> request = batch.datagram(i);
            const udp::endpoint client = batch.sender(i);
            if (dns != nullptr) {
                if (auto answer = dns_fault_answer(dns->dns_case, request)) {
                    auto answered = co_await answer_at_once(*proxy_, client, std::move(*answer),
                                                            receive_signal_.slot());
                    if (!answered) co_return answered;
                    continue;
                }
            }
            // Started also when a shutdown came meanwhile: the table stops it, and every datagram
            // taken is recorded.
            exchanges_->start(std::make_shared<Exchange>(
                                  strands_.next(), proxy_, client,
                                  std::vector<std::byte>(request.begin(), request.end())),
                              run_exchange);
        }
        co_return ProxyResult{};
    }

    // On the loop's strand: shutdown, or the proxy failed.
    void interrupt() {
        receive_signal_.emit(asio::cancellation_type::terminal);
        exchanges_->wake();
        if (proxy_->token.is_cancelled()) exchanges_->stop_all();
    }

    template <typename Then>
    rt::CancellationToken::Registration when_cancelled(const rt::CancellationToken& token,
                                                       Then then) {
        return run_when_cancelled(token, weak_from_this(), strand_, std::move(then));
    }

    std::shared_ptr<const UdpProxyState> proxy_;
    const rt::StrandSource strands_;  // one for each exchange
    rt::Executor strand_;
    std::optional<asio::steady_timer> pause_;
    asio::cancellation_signal receive_signal_;
    std::shared_ptr<FirstFailure> failure_ = std::make_shared<FirstFailure>();
    std::shared_ptr<RunningTable<Exchange>> exchanges_;
};

}  // namespace

rt::Task<ProxyResult> spawn_receive_loop(std::shared_ptr<const UdpProxyState> proxy,
                                         const rt::Executor& executor) {
    std::string name = "receive " + proxy->name;
    auto loop = std::make_shared<ReceiveLoop>(std::move(proxy), executor);
    return rt::Task<ProxyResult>::spawn(
        executor,
        [](std::shared_ptr<ReceiveLoop> loop) -> asio::awaitable<ProxyResult> {
            co_return co_await loop->run();
        }(std::move(loop)),
        std::move(name));
}

}  // namespace ostrel::engine
