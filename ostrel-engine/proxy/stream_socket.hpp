#pragma once

// The TCP proxy's own sockets: descriptors made non-blocking, closed on exec and without Nagle's
// delay before the reactor sees them, a connect that registers a socket only once it has begun,
// and a close that sends a reset.

#include <unistd.h>

#include <system_error>
#include <utility>

#include "ostrel-engine/rt/asio.hpp"

namespace ostrel::engine {

// A descriptor owned until it is handed on or closed.
class Descriptor {
  public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Descriptor() { reset(); }

    bool valid() const { return fd_ >= 0; }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }

  private:
    int fd_ = -1;
};

// A non-blocking stream socket, closed on exec, not yet known to the reactor, that sends every
// write as it comes; invalid with errno set when none can be made. With Nagle's algorithm on, a
// relay holds back the second of two small writes until the peer acknowledges the first, and a
// peer that waits for the whole request before it answers acknowledges only when its delayed-ACK
// timer fires: a request written as a header and a body would stall for tens of milliseconds at
// the proxy. A socket accepted from a listener made here inherits TCP_NODELAY from it.
Descriptor make_stream_socket(const asio::ip::tcp& protocol);

// Connects a non-blocking socket, as the relay's writes want it, into `socket`: `reserved` when
// it holds one of the endpoint's family (it is used up), otherwise a new one. The socket joins
// the reactor only once its connect has begun: registered before, it is reported ready, as an
// unconnected socket is, and that readiness may arrive while the attempt waits. The outcome is
// read from SO_ERROR once the socket turns writable.
asio::awaitable<std::error_code> connect_to(asio::ip::tcp::socket& socket,
                                            const asio::ip::tcp::endpoint& endpoint,
                                            Descriptor& reserved);

// Linger on with a timeout of zero: closing the socket then sends a reset. Only an explicit
// close keeps the option; Asio's destructor turns it off so that closing cannot block.
void abort_on_close(asio::ip::tcp::socket& socket);

}  // namespace ostrel::engine
