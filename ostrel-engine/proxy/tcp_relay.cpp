#include "ostrel-engine/proxy/tcp_relay.hpp"

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <span>

#include "ostrel-engine/rt/oneshot.hpp"

namespace ostrel::engine {

using asio::ip::tcp;

namespace {

constexpr size_t kRelayBufferMin = 8192;
constexpr size_t kRelayBufferMax = 256 * 1024;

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

}  // namespace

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

}  // namespace ostrel::engine
