#include "ostrel-engine/proxy/tcp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "ostrel-engine/proxy/address.hpp"
#include "ostrel-engine/rt/runtime.hpp"
#include "tests/engine/proxy/tcp_fixture.hpp"

namespace ostrel::engine::tcp_test {
namespace {

// Records name peers in this form; every text must read back as the same endpoint.
TEST(TcpProxyTest, EndpointTextRoundTrips) {
    const struct {
        const char* address;
        unsigned short port;
        const char* text;
    } cases[] = {
        {"0.0.0.0", 0, "0.0.0.0:0"},
        {"127.0.0.1", 8080, "127.0.0.1:8080"},
        {"10.200.7.99", 443, "10.200.7.99:443"},
        {"255.255.255.255", 65535, "255.255.255.255:65535"},
        {"::1", 53, "[::1]:53"},
        {"fe80::1:2", 1, "[fe80::1:2]:1"},
    };
    for (const auto& c : cases) {
        const auto address = asio::ip::make_address(c.address);
        const std::string text = endpoint_text(address, c.port);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(parse_socket_address(text), tcp::endpoint(address, c.port)) << text;
    }
}

// A listener whose backlog is full and which never accepts: further connection attempts get no
// answer on loopback, as from a host that drops them.
struct SilentListener {
    explicit SilentListener(asio::io_context& io) : acceptor(io, kLoopback) {
        acceptor.listen(0);
        for (int i = 0; i < 4; ++i) {
            fillers.emplace_back(io);
            // Initiating the connect sends the SYN; nobody runs `io`, so nothing completes.
            fillers.back().async_connect(acceptor.local_endpoint(), [](std::error_code) {});
        }
        std::this_thread::sleep_for(200ms);
    }
    tcp::endpoint local_endpoint() const { return acceptor.local_endpoint(); }

    tcp::acceptor acceptor;
    std::vector<tcp::socket> fillers;
};

TEST(TcpProxyTest, UnansweredConnectionAttemptTimesOut) {
    asio::io_context io;
    SilentListener silent(io);
    std::string upstream = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());

    TcpProxyUnderTest proxy(upstream);
    tcp::socket client(io);
    client.connect(proxy.proxy->local_address());
    auto began = std::chrono::steady_clock::now();
    auto record = proxy.next_record();
    auto waited = std::chrono::steady_clock::now() - began;

    EXPECT_EQ(record.outcome, model::TcpStreamOutcome::UpstreamConnectFailed);
    ASSERT_TRUE(record.failure.has_value());
    EXPECT_EQ(record.failure->category, model::FailureCategory::TimedOut);
    EXPECT_EQ(record.failure->message, "connect " + upstream + ": connection attempt exceeded 10s");
    EXPECT_GE(waited, 9s);
    EXPECT_TRUE(proxy.shutdown().has_value());
}

TEST(TcpProxyTest, ShutdownWhileConnectingEndsTheAttemptAsCancelled) {
    asio::io_context io;
    SilentListener silent(io);

    TcpProxyUnderTest proxy("127.0.0.1:" + std::to_string(silent.local_endpoint().port()));
    tcp::socket client(io);
    client.connect(proxy.proxy->local_address());
    std::this_thread::sleep_for(300ms);
    auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(proxy.shutdown().has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
    auto record = proxy.next_record();
    EXPECT_EQ(record.outcome, model::TcpStreamOutcome::Cancelled);
    EXPECT_FALSE(record.failure.has_value());
}

TEST(TcpProxyTest, StoppedRecorderEndsTheAcceptLoopWithItsError) {
    TcpProxyUnderTest proxy("127.0.0.1:1");
    auto stopped = await_on(proxy.runtime, proxy.recorder->stop());
    EXPECT_TRUE(stopped.has_value());

    asio::io_context io;
    tcp::socket client(io);
    client.connect(proxy.proxy->local_address());
    // The proxy closes the client without relaying anything.
    char byte;
    std::error_code ec;
    client.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec);

    auto joined = proxy.join();
    ASSERT_FALSE(joined.has_value());
    EXPECT_EQ(joined.error().display(), "transport observation recorder stopped unexpectedly");
    // The listener is closed: nobody accepts any more.
    tcp::socket late(io);
    late.connect(proxy.proxy->local_address(), ec);
    EXPECT_TRUE(ec);
}

TEST(TcpProxyTest, BindRefusesAPortInUse) {
    rt::Runtime runtime(1);
    asio::io_context io;
    tcp::acceptor taken(io, kLoopback);
    taken.listen();
    auto [handle, task] = ObservationRecorder::start(std::nullopt, runtime.executor());
    auto bound = RunningTcpProxy::bind(taken.local_endpoint(), "db", "127.0.0.1:1",
                                       *FaultRuntime::create({}, false), rt::CancellationToken(),
                                       handle, runtime.executor());
    ASSERT_FALSE(bound.has_value());
    EXPECT_EQ(bound.error().code, std::errc::address_in_use);
    await_on(runtime, handle.stop());
}

// The listening descriptors of the proxy's port, one per worker.
std::vector<int> listeners(uint16_t port) {
    std::vector<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        int listening = 0;
        socklen_t flag_length = sizeof listening;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
        if (address.ss_family != AF_INET) continue;
        if (ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port) != port) continue;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_length) != 0) continue;
        if (listening) found.push_back(fd);
    }
    return found;
}

// Whether each listening descriptor of the port is closed on exec.
std::vector<bool> listeners_closed_on_exec(uint16_t port) {
    std::vector<bool> found;
    for (const int fd : listeners(port)) found.push_back((::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
    return found;
}

// Every registration of the socket `inode` in this process's epoll sets, and whether the
// descriptor number it was made through still names that socket. The kernel keeps a socket in
// a set until its last descriptor is closed, under the number it was added with.
std::vector<bool> reactor_registrations(ino_t inode) {
    std::vector<bool> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec) != "anon_inode:[eventpoll]") continue;
        std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
        for (std::string line; std::getline(info, line);) {
            int fd = -1;
            unsigned long long registered = 0;
            if (std::sscanf(line.c_str(), "tfd: %d events: %*x data: %*x pos:%*d ino:%llx", &fd,
                            &registered) != 2 ||
                registered != inode) {
                continue;
            }
            struct stat st {};
            found.push_back(::fstat(fd, &st) == 0 && st.st_ino == inode);
        }
    }
    return found;
}

// A process started by the caller must not inherit the listener: it would keep the port open
// after the proxy ended.
TEST(TcpProxyTest, ListeningDescriptorsAreOnePerWorkerAndClosedOnExec) {
    TcpProxyUnderTest proxy("127.0.0.1:1");
    const uint16_t port = proxy.proxy->local_address().port();
    EXPECT_EQ(listeners_closed_on_exec(port), std::vector<bool>(proxy.runtime.threads(), true));
    EXPECT_TRUE(proxy.shutdown().has_value());
    EXPECT_TRUE(listeners_closed_on_exec(port).empty());
}

// Each worker's reactor watches the listener once, through that worker's own descriptor. A
// descriptor closed while others keep the socket open would stay registered, and every client
// would wake its reactor on a registration since given to another socket.
TEST(TcpProxyTest, ListenerIsWatchedOncePerWorkerThroughALiveDescriptor) {
    TcpProxyUnderTest proxy("127.0.0.1:1");
    const auto fds = listeners(proxy.proxy->local_address().port());
    ASSERT_FALSE(fds.empty());
    struct stat st {};
    ASSERT_EQ(::fstat(fds.front(), &st), 0);
    EXPECT_EQ(reactor_registrations(st.st_ino),
              std::vector<bool>(proxy.runtime.threads(), true));
    EXPECT_TRUE(proxy.shutdown().has_value());
    EXPECT_TRUE(reactor_registrations(st.st_ino).empty());
}

// An upstream on its own thread that echoes every byte and closes once the client closed.
class EchoUpstream {
  public:
    EchoUpstream() : acceptor_(io_, kLoopback) {
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~EchoUpstream() {
        io_.stop();
        thread_.join();
    }
    std::string address() const {
        return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
    }

  private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(rt::use_tuple);
            if (ec) co_return;
            asio::co_spawn(io_, echo(std::move(socket)), asio::detached);
        }
    }
    static asio::awaitable<void> echo(tcp::socket socket) {
        std::array<char, 4096> buffer;
        for (;;) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), rt::use_tuple);
            if (ec) break;
            auto [write_ec, written] =
                co_await asio::async_write(socket, asio::buffer(buffer.data(), n), rt::use_tuple);
            if (write_ec) break;
        }
        std::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

// Reads `size` bytes within `limit`, running `io` meanwhile (and so whatever else was started on
// it); what came, possibly less.
std::string receive_within(asio::io_context& io, tcp::socket& client, size_t size,
                           std::chrono::milliseconds limit = 5000ms) {
    std::string back(size, '\0');
    size_t got = 0;
    asio::async_read(client, asio::buffer(back), [&got](std::error_code, size_t n) { got = n; });
    io.restart();
    io.run_for(limit);
    if (!io.stopped()) {
        std::error_code ignored;
        client.cancel(ignored);
        io.restart();
        io.run();
    }
    back.resize(got);
    return back;
}

// Sends `text` and reads as many bytes back within `limit`; what came back, possibly less.
std::string echo_through(asio::io_context& io, tcp::socket& client, const std::string& text,
                         std::chrono::milliseconds limit = 5000ms) {
    asio::async_write(client, asio::buffer(text), [](std::error_code, size_t) {});
    return receive_within(io, client, text.size(), limit);
}

model::FaultSpec blackhole_to_client() {
    return {model::BlackholeFault{model::TrafficFlow::ToClient}};
}

// Every fault change reaches every open connection, whichever worker serves it, and so does the
// proxy's end: a reply held in a blackhole arrives once the set is cleared, change after change,
// and connections held again end at once when the proxy stops.
TEST(TcpProxyTest, FaultChangesAndShutdownReachEveryOpenConnection) {
    EchoUpstream upstream;
    TcpProxyUnderTest proxy(upstream.address());
    asio::io_context io;
    std::vector<tcp::socket> clients;
    for (int i = 0; i < 8; ++i) {
        clients.emplace_back(io).connect(proxy.proxy->local_address());
        EXPECT_EQ(echo_through(io, clients.back(), "x"), "x");
    }
    auto hold_replies = [&] {
        proxy.install({blackhole_to_client()});
        for (auto& client : clients) EXPECT_EQ(echo_through(io, client, "h", 100ms), "");
    };
    for (int round = 0; round < 2; ++round) {
        hold_replies();
        // Only a new set ends a blackhole's stall.
        proxy.install({});
        for (auto& client : clients) EXPECT_EQ(receive_within(io, client, 1), "h");
    }

    hold_replies();
    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(proxy.shutdown().has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
    for (size_t i = 0; i < clients.size(); ++i) {
        EXPECT_EQ(proxy.next_record().outcome, model::TcpStreamOutcome::Cancelled);
    }
}

// UBSan's vptr check (paired with ASan in our builds) probes memory through a pipe the first
// time it meets a type; with no descriptor left that probe fails and it reports a bad vptr.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizerNeedsDescriptors = true;
#else
constexpr bool kSanitizerNeedsDescriptors = false;
#endif

// Uses up every descriptor the process may open, under a lowered limit; gives both back on
// release or destruction.
class DescriptorExhaustion {
  public:
    DescriptorExhaustion() {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 512);
        setrlimit(RLIMIT_NOFILE, &lowered);
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                exhausted_ = errno == EMFILE;
                break;
            }
            held_.push_back(fd);
        }
    }
    ~DescriptorExhaustion() { release(); }

    bool exhausted() const { return exhausted_; }
    void release() {
        for (const int fd : held_) ::close(fd);
        held_.clear();
        setrlimit(RLIMIT_NOFILE, &saved_);
    }

  private:
    rlimit saved_{};
    std::vector<int> held_;
    bool exhausted_ = false;
};

TEST(TcpProxyTest, AcceptPausesWhileDescriptorsRunOutAndServesOnceTheyReturn) {
    if (kSanitizerNeedsDescriptors) GTEST_SKIP() << "runs in the ThreadSanitizer build";
    EchoUpstream upstream;
    TcpProxyUnderTest proxy(upstream.address());
    asio::io_context io;
    tcp::socket early(io);
    early.connect(proxy.proxy->local_address());
    EXPECT_EQ(echo_through(io, early, "before"), "before");

    // The client's socket exists before the descriptors run out; its connection waits in the
    // listener's backlog while every accept fails with EMFILE.
    tcp::socket client(io);
    client.open(tcp::v4());
    DescriptorExhaustion exhaustion;
    ASSERT_TRUE(exhaustion.exhausted());
    client.connect(proxy.proxy->local_address());
    std::this_thread::sleep_for(400ms);
    // The connection accepted earlier is not disturbed by the failing accepts.
    EXPECT_EQ(echo_through(io, early, "during"), "during");
    exhaustion.release();

    EXPECT_EQ(echo_through(io, client, "after"), "after");
    std::error_code ec;
    early.shutdown(tcp::socket::shutdown_send, ec);
    client.shutdown(tcp::socket::shutdown_send, ec);
    ASSERT_FALSE(ec);
    for (int i = 0; i < 2; ++i) {
        auto record = proxy.next_record();
        EXPECT_EQ(record.outcome, model::TcpStreamOutcome::Completed);
        EXPECT_FALSE(record.failure.has_value());
    }
    EXPECT_TRUE(proxy.shutdown().has_value());
}

TEST(TcpProxyTest, ShutdownDuringTheAcceptPauseIsPrompt) {
    if (kSanitizerNeedsDescriptors) GTEST_SKIP() << "runs in the ThreadSanitizer build";
    EchoUpstream upstream;
    TcpProxyUnderTest proxy(upstream.address());
    asio::io_context io;
    tcp::socket relaying(io);
    relaying.connect(proxy.proxy->local_address());
    EXPECT_EQ(echo_through(io, relaying, "ping"), "ping");

    tcp::socket waiting(io);
    waiting.open(tcp::v4());
    DescriptorExhaustion exhaustion;
    ASSERT_TRUE(exhaustion.exhausted());
    waiting.connect(proxy.proxy->local_address());
    // The pauses have grown to a second: 10 + 20 + ... + 640 ms is 1.27 s, so the loop now
    // sleeps until about 2.27 s, descriptors or not.
    std::this_thread::sleep_for(1400ms);
    exhaustion.release();
    auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(proxy.shutdown().has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - began, 400ms);

    // The relaying connection was stopped by the shutdown, not left running.
    auto record = proxy.next_record();
    EXPECT_EQ(record.outcome, model::TcpStreamOutcome::Cancelled);
}

// A name is resolved for each connection and its addresses are tried in order: "localhost" may
// come first as ::1, where nothing listens, and then as 127.0.0.1.
TEST(TcpProxyTest, UpstreamGivenByNameIsResolvedAndItsAddressesTriedInOrder) {
    EchoUpstream upstream;
    const std::string port = upstream.address().substr(upstream.address().rfind(':') + 1);
    TcpProxyUnderTest proxy("localhost:" + port);
    asio::io_context io;
    tcp::socket client(io);
    client.connect(proxy.proxy->local_address());
    EXPECT_EQ(echo_through(io, client, "by name"), "by name");
    std::error_code ec;
    client.shutdown(tcp::socket::shutdown_send, ec);
    auto record = proxy.next_record();
    EXPECT_EQ(record.outcome, model::TcpStreamOutcome::Completed);
    EXPECT_EQ(record.upstream, "localhost:" + port);
    EXPECT_EQ(record.bytes_to_upstream, 7u);
    EXPECT_TRUE(proxy.shutdown().has_value());
}

// Scripted exchanges between a client and an upstream through the proxy, on blocking sockets
// that the test drives one step at a time. Every wait is bounded by poll: Asio's blocking
// operations would wait on without limit.
namespace peers {

constexpr int kPatienceMs = 5000;

enum class Who { Client, Upstream, Engine };

enum class Act {
    Send,          // writes `text`
    ShutdownSend,  // a half-close: the other side reads end of stream
    Close,         // an orderly close
    Abort,         // a close that sends a reset, as the end of a killed process does
    Receive,       // reads as many bytes as `text` holds, which it expects them to be
    ReadToEnd,     // reads until end of stream or an error; `text` is what it expects to see
    // Waits for the error a reset leaves on a socket that has already read end of stream,
    // whose reads report end of stream again: its next write is what would fail. `text` names
    // the error it expects.
    AwaitError,
    Stop,  // the engine shuts down
};

struct Step {
    Who who;
    Act act;
    std::string text = {};
};

bool ready(int fd, short events) {
    pollfd wanted{fd, events, 0};
    return ::poll(&wanted, 1, kPatienceMs) == 1;
}

std::string errno_name(int error) {
    const char* name = ::strerrorname_np(error);
    return name ? name : std::to_string(error);
}

// What came, up to `size` bytes.
std::string receive(int fd, size_t size) {
    std::string got(size, '\0');
    size_t total = 0;
    while (total < size && ready(fd, POLLIN)) {
        const ssize_t n = ::recv(fd, got.data() + total, size - total, 0);
        if (n <= 0) break;
        total += size_t(n);
    }
    got.resize(total);
    return got;
}

// How many bytes came before the end, and how it ended.
std::string read_to_end(int fd) {
    size_t total = 0;
    std::array<char, 4096> chunk;
    for (;;) {
        if (!ready(fd, POLLIN)) return std::to_string(total) + " bytes, then nothing";
        const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
        if (n > 0) {
            total += size_t(n);
            continue;
        }
        return std::to_string(total) + " bytes, then " +
               (n == 0 ? std::string("end of stream") : errno_name(errno));
    }
}

std::string await_error(int fd) {
    // Poll reports errors and hang-ups whatever it is asked for; the end of stream already
    // read does not count.
    if (!ready(fd, 0)) return "nothing";
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    return error != 0 ? errno_name(error) : "a hang-up without error";
}

void perform(tcp::socket& socket, const Step& step) {
    const int fd = socket.native_handle();
    switch (step.act) {
        case Act::Send:
            EXPECT_EQ(::send(fd, step.text.data(), step.text.size(), MSG_NOSIGNAL),
                      ssize_t(step.text.size()));
            break;
        case Act::ShutdownSend:
            EXPECT_EQ(::shutdown(fd, SHUT_WR), 0);
            break;
        case Act::Close:
            socket.close();
            break;
        case Act::Abort:
            // An explicit close keeps the option; Asio's destructor would turn it off.
            socket.set_option(asio::socket_base::linger(true, 0));
            socket.close();
            break;
        case Act::Receive:
            EXPECT_EQ(receive(fd, step.text.size()), step.text);
            break;
        case Act::ReadToEnd:
            EXPECT_EQ(read_to_end(fd), step.text);
            break;
        case Act::AwaitError:
            EXPECT_EQ(await_error(fd), step.text);
            break;
        case Act::Stop:
            ADD_FAILURE() << "the engine's act, not a peer's";
            break;
    }
}

// A peer learns how the other side ended as it would without the proxy in between: an orderly
// end of stream as an orderly end of stream, a reset or a refusal as a reset, also when the
// failure shows only in a write of the proxy's, to a peer that reset after it half-closed. A
// reset fault resets the client alone, and a shutdown closes both sides in order.
TEST(TcpProxyTest, EachPeerSeesTheOtherSideEndAsItEnded) {
    using enum Who;
    using enum Act;
    using model::FailureCategory;
    using model::TcpStreamOutcome;
    const struct {
        const char* name;
        bool upstream_listens;
        std::vector<Step> steps;
        TcpStreamOutcome outcome;
        std::optional<FailureCategory> category;
        std::vector<model::FaultSpec> faults = {};
    } cases[] = {
        // Only once the request came through has the proxy surely seen its connection made:
        // a reset that comes before is a failed connection attempt.
        {"the upstream sends 1000 bytes, then resets",
         true,
         {{Client, Send, "request"},
          {Upstream, Receive, "request"},
          {Upstream, Send, std::string(1000, 'u')},
          {Upstream, Abort},
          {Client, ReadToEnd, "1000 bytes, then ECONNRESET"}},
         TcpStreamOutcome::TransferFailed,
         FailureCategory::ConnectionReset},
        {"the client resets",
         true,
         {{Client, Abort}, {Upstream, ReadToEnd, "0 bytes, then ECONNRESET"}},
         TcpStreamOutcome::TransferFailed,
         FailureCategory::ConnectionReset},
        {"the upstream refuses the connection",
         false,
         {{Client, ReadToEnd, "0 bytes, then ECONNRESET"}},
         TcpStreamOutcome::UpstreamConnectFailed,
         FailureCategory::ConnectionRefused},
        {"the client half-closes, then the upstream resets before it replies",
         true,
         {{Client, Send, "request"},
          {Client, ShutdownSend},
          {Upstream, ReadToEnd, "7 bytes, then end of stream"},
          {Upstream, Abort},
          {Client, ReadToEnd, "0 bytes, then ECONNRESET"}},
         TcpStreamOutcome::TransferFailed,
         FailureCategory::ConnectionReset},
        {"the client half-closes, then resets: the reply cannot be written to it",
         true,
         {{Client, Send, "request"},
          {Client, ShutdownSend},
          {Upstream, ReadToEnd, "7 bytes, then end of stream"},
          {Client, Abort},
          {Upstream, Send, "reply"},
          {Upstream, AwaitError, "EPIPE"}},
         TcpStreamOutcome::TransferFailed,
         FailureCategory::BrokenPipe},
        {"the upstream half-closes, then resets: the request cannot be written to it",
         true,
         {{Upstream, ShutdownSend},
          {Client, ReadToEnd, "0 bytes, then end of stream"},
          {Upstream, Abort},
          {Client, Send, "request"},
          {Client, AwaitError, "EPIPE"}},
         TcpStreamOutcome::TransferFailed,
         FailureCategory::BrokenPipe},
        {"the client half-closes, then the upstream replies and closes",
         true,
         {{Client, Send, "request"},
          {Client, ShutdownSend},
          {Upstream, ReadToEnd, "7 bytes, then end of stream"},
          {Upstream, Send, "reply"},
          {Upstream, Close},
          {Client, ReadToEnd, "5 bytes, then end of stream"}},
         TcpStreamOutcome::Completed,
         std::nullopt},
        {"the upstream half-closes, then the client sends and closes",
         true,
         {{Upstream, Send, "banner"},
          {Upstream, ShutdownSend},
          {Client, ReadToEnd, "6 bytes, then end of stream"},
          {Client, Send, "request"},
          {Client, Close},
          {Upstream, ReadToEnd, "7 bytes, then end of stream"}},
         TcpStreamOutcome::Completed,
         std::nullopt},
        {"a connection-reset fault fires",
         true,
         {{Client, ReadToEnd, "0 bytes, then ECONNRESET"},
          {Upstream, ReadToEnd, "0 bytes, then end of stream"}},
         TcpStreamOutcome::FaultReset,
         std::nullopt,
         {model::FaultSpec{model::ConnectionResetFault{model::TrafficFlow::ToUpstream, 1}}}},
        {"the engine shuts down",
         true,
         {{Client, Send, "request"},
          {Upstream, Receive, "request"},
          {Engine, Stop},
          {Client, ReadToEnd, "0 bytes, then end of stream"},
          {Upstream, ReadToEnd, "0 bytes, then end of stream"}},
         TcpStreamOutcome::Cancelled,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        // Bound and not listening, the port refuses connections, and nothing else can take it.
        tcp::acceptor listener(io);
        listener.open(kLoopback.protocol());
        listener.bind(kLoopback);
        if (c.upstream_listens) listener.listen();
        TcpProxyUnderTest proxy("127.0.0.1:" + std::to_string(listener.local_endpoint().port()));
        proxy.install(c.faults);

        tcp::socket client(io);
        client.connect(proxy.proxy->local_address());
        tcp::socket upstream(io);
        if (c.upstream_listens) {
            ASSERT_TRUE(ready(listener.native_handle(), POLLIN)) << "the proxy never connected";
            upstream = listener.accept();
        }
        for (const Step& step : c.steps) {
            if (step.act == Stop) {
                EXPECT_TRUE(proxy.shutdown().has_value());
            } else {
                perform(step.who == Client ? client : upstream, step);
            }
        }

        const auto record = proxy.next_record();
        EXPECT_EQ(record.outcome, c.outcome);
        EXPECT_EQ(record.failure ? std::optional(record.failure->category) : std::nullopt,
                  c.category);
    }
}

}  // namespace peers

}  // namespace
}  // namespace ostrel::engine::tcp_test
