/*
 * Exercises the UDP proxy end to end on loopback: most tests build a Proxy fixture (runtime,
 * observation recorder, fault runtime and a bound RunningUdpProxy) in front of an echoing Upstream
 * thread or a socket that never reads, then drive it with a synchronous Socket client. Each check
 * looks both at the bytes the client gets and at the UdpExchangeRecord taken from the record
 * queue, plus the recorder's live status counters. Faults come from the small spec helpers, either
 * at construction or swapped in mid-test through Proxy::install. Shutdown always cancels the token
 * before joining the proxy. The later tests cover bind errors, failure categories, memory per
 * pending exchange, receive buffer sizing and the engine's wiring of UDP proxies.
 */
#include "ostrel-engine/proxy/udp.hpp"
#include "ostrel-engine/proxy/udp_listener.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "ostrel-engine/engine.hpp"
#include "ostrel-engine/faults/dns_message.hpp"
#include "ostrel-engine/rt/runtime.hpp"

namespace ostrel::engine {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using model::DnsCase;
using model::FailureCategory;
using model::FailureStage;
using model::FaultSpec;
using model::TrafficFlow;
using model::UdpExchangeOutcome;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// True under AddressSanitizer or ThreadSanitizer; ManyPendingExchangesStayLight then sends 2000
// instead of 10000 datagrams and skips its resident-memory limit.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Port 0 lets the system pick a free port, so every Socket, Upstream and Proxy bound here gets its
// own loopback port and tests never need fixed ports.
const udp::endpoint kLoopback(asio::ip::make_address("127.0.0.1"), 0);

// Spawns the coroutine on the runtime's executor and blocks the test thread on its future; an
// exception thrown by the body comes back out of get(). On timeout it records a failure and
// aborts, as there is no T to return and the coroutine may still be running.
template <typename T>
T await_on(rt::Runtime& runtime, asio::awaitable<T> body, std::chrono::seconds limit = 20s) {
    auto done = asio::co_spawn(runtime.executor(), std::move(body), asio::use_future);
    if (done.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "timed out";
        std::abort();
    }
    return done.get();
}

// Polls every 2 ms until the predicate holds, evaluating it at least once; returns false once
// `limit` has passed, so callers wrap it in ASSERT_TRUE or EXPECT_TRUE.
template <typename Predicate>
bool eventually(Predicate ready, Clock::duration limit = 10s) {
    const auto deadline = Clock::now() + limit;
    while (!ready()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Elapsed time in fractional seconds, so timing checks can compare against bounds such as 0.145.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Copies the bytes into a string so they compare directly with what Socket::receive returns.
std::string text_of(std::span<const std::byte> data) {
    return std::string(reinterpret_cast<const char*>(data.data()), data.size());
}

// Formats "address:port", used both as upstream text for the proxy and as the expected peer in
// records. An IPv6 address comes out without brackets, which is why ServesIpv6 builds "[::1]:port"
// by hand.
std::string address_text(const udp::endpoint& endpoint) {
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

// A plain UDP socket on loopback, used synchronously with bounded waits.
class Socket {
  public:
    // The socket is opened and bound in the constructor; its io_context is never run, because
    // every call on it is synchronous.
    explicit Socket(const udp::endpoint& local = kLoopback) : socket_(io_, local) {}

    // Reports the port the system actually chose when bound to port 0.
    udp::endpoint local() const { return socket_.local_endpoint(); }
    void send_to(const udp::endpoint& to, std::string_view data) {
        socket_.send_to(asio::buffer(data.data(), data.size()), to);
    }
    // The next datagram and its sender, if one comes within `limit`.
    std::optional<std::pair<std::string, udp::endpoint>> receive(
        std::chrono::milliseconds limit = 5000ms) {
        // Waits with poll rather than a blocking read, so a datagram that never comes makes the
        // test fail instead of hanging. Anything but exactly one ready descriptor (0 on timeout,
        // -1 on error) yields nullopt.
        pollfd fd{socket_.native_handle(), POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
        // 65536 bytes is more than any UDP payload, so a datagram is never cut short; the buffer
        // is trimmed to the received size afterwards, e.g. 60000 bytes in
        // RelaysLargeDatagramsWhole.
        std::string buffer(65536, '\0');
        udp::endpoint from;
        std::error_code ec;
        const size_t n = socket_.receive_from(asio::buffer(buffer), from, 0, ec);
        // A failed read counts the same as no datagram.
        if (ec) return std::nullopt;
        buffer.resize(n);
        return std::pair{buffer, from};
    }

  private:
    asio::io_context io_;
    udp::socket socket_;
};

// An upstream served by a thread: every datagram is kept and answered `answers` times with its
// own bytes after `delay`. With no answers it only listens.
class Upstream {
  public:
    // The thread starts in the initializer list, but thread_ is the last member, so the socket,
    // settings, stop flag, mutex and vector it uses already exist when serve() begins.
    explicit Upstream(int answers = 1, std::chrono::milliseconds delay = 0ms,
                      const udp::endpoint& local = kLoopback)
        : socket_(local), answers_(answers), delay_(delay), thread_([this] { serve(); }) {}
    // serve() notices the flag within one 20 ms poll plus any `delay` it is sleeping through, so
    // destruction can wait that long before the join returns.
    ~Upstream() {
        stop_ = true;
        thread_.join();
    }

    udp::endpoint endpoint() const { return socket_.local(); }
    std::string address() const { return address_text(endpoint()); }
    // Returns a copy under the lock, because the serving thread appends to the vector at the same
    // time.
    std::vector<std::string> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

  private:
    // Handles one datagram at a time: the sleep blocks the loop, so a second datagram waits until
    // the first has been answered.
    void serve() {
        while (!stop_) {
            // The short poll limit lets the loop check stop_ every 20 ms even when nothing
            // arrives.
            auto datagram = socket_.receive(20ms);
            if (!datagram) continue;
            {
                std::lock_guard lock(mutex_);
                // Stored before the delay, so a test can see the request has arrived while the
                // answer is still held back, as EachStepReadsTheCurrentFaults does.
                received_.push_back(datagram->first);
            }
            std::this_thread::sleep_for(delay_);
            // Echoes to the sender, which is the proxy's upstream-facing socket, not the client.
            // With answers = 2 the proxy receives a duplicate response; with 0 nothing is sent
            // back.
            for (int i = 0; i < answers_; ++i) socket_.send_to(datagram->second, datagram->first);
        }
    }

    Socket socket_;
    const int answers_;
    const std::chrono::milliseconds delay_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> received_;
    std::thread thread_;
};

// A UDP proxy named "dns" on 127.0.0.1 with its own runtime, recorder and record queue.
struct Proxy {
    // Four worker threads carry the proxy, the recorder task and every await_on call.
    rt::Runtime runtime{4};
    // Cancelling it is how shutdown() tells the proxy to stop; the proxy receives it by reference
    // at bind.
    rt::CancellationToken token;
    // Empty when keep_records is false; tests that build such a Proxy never call next_record and
    // read only status().
    std::optional<rt::QueueReceiver<model::TransportRecord>> records;
    std::optional<ObservationRecorder> recorder;
    std::optional<rt::Task<void>> collector;
    std::optional<FaultRuntime> faults;
    // Held in optionals so the constructor can fill them in order and shutdown() can drop the
    // proxy once joined.
    std::optional<RunningUdpProxy> proxy;
    std::string upstream;

    // Order matters: the record queue exists before the recorder starts, and the recorder and
    // fault runtime exist before bind, which takes both by reference together with the token.
    explicit Proxy(std::string upstream_text, const std::vector<FaultSpec>& specs = {},
                   bool keep_records = true, const udp::endpoint& listen = kLoopback)
        : upstream(std::move(upstream_text)) {
        std::optional<rt::QueueSender<model::TransportRecord>> sender;
        if (keep_records) {
            // Room for 1024 records, far more than any test that keeps records produces before
            // reading them.
            auto [queue_sender, receiver] = rt::make_queue<model::TransportRecord>(1024);
            sender = std::move(queue_sender);
            records = std::move(receiver);
        }
        // With no sender the recorder still keeps the live status that status() reads.
        auto [handle, task] = ObservationRecorder::start(std::move(sender), runtime.executor());
        recorder = std::move(handle);
        collector = std::move(task);
        auto created = FaultRuntime::create(specs, true);
        // On failure the error's display text goes into the test log.
        EXPECT_TRUE(created.has_value()) << created.error().display();
        faults = std::move(*created);
        // The upstream text is not checked here; AnUnresolvableUpstreamFailsEachExchangeOnly shows
        // unusable text failing each exchange instead of the bind.
        auto bound = RunningUdpProxy::bind(listen, "dns", upstream, *faults, token, *recorder,
                                           runtime.executor());
        EXPECT_TRUE(bound.has_value());
        proxy = std::move(*bound);
    }
    // Shuts down a proxy the test left running, so it is joined before the faults, recorder and
    // runtime it refers to are destroyed.
    ~Proxy() {
        if (proxy) (void)shutdown();
    }

    // The bound address with its real port, since the proxy listens on port 0.
    udp::endpoint address() const { return proxy->local_address(); }

    // Replaces the whole fault set of the running proxy; exchanges already in flight see the new
    // set at their next step, as EachStepReadsTheCurrentFaults shows.
    void install(const std::vector<FaultSpec>& specs) {
        auto prepared = faults->prepare_specs(specs);
        ASSERT_TRUE(prepared.has_value());
        faults->install(*prepared);
    }

    // Waits up to 20 s for the next record and unwraps its UDP part. Records arrive in the order
    // exchanges end, not the order they started.
    model::UdpExchangeRecord next_record() {
        auto record = await_on(runtime, records->receive());
        EXPECT_TRUE(record.has_value() && record->udp());
        return *record->udp();
    }

    // Aggregated counters from the recorder's live view, updated as exchanges start and end.
    model::TransportStatus status() const { return recorder->live()->status(); }

    // Cancels first, then joins, which consumes the proxy; resetting it afterwards keeps the
    // destructor from joining a second time.
    RunningUdpProxy::Result shutdown() {
        token.cancel();
        auto result = await_on(runtime, std::move(*proxy).join());
        proxy.reset();
        return result;
    }
};

// Minimum and maximum are both `ms`, so the delay is fixed and totals in records can be compared
// exactly.
FaultSpec latency(TrafficFlow flow, double ms) {
    return {model::LatencyFault{flow, {model::UniformDistribution{ms, ms}}}};
}
// Jitter between `ms` and `ms`, applied with the given probability: 1.0 applies it every time and
// 0.0 never.
FaultSpec jitter(TrafficFlow flow, double ms, double probability) {
    return {model::JitterFault{flow, ms, ms, probability}};
}
FaultSpec blackhole(TrafficFlow flow) {
    return {model::BlackholeFault{flow}};
}
// `delay_ms` is left empty unless the case needs it, as Delay and Timeout do.
FaultSpec dns(DnsCase dns_case, std::optional<uint64_t> delay_ms = std::nullopt) {
    return {model::DnsFault{dns_case, delay_ms}};
}

// ID 0x1234, RD, one question: example.com A IN.
const std::string kQuery(
    "\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
    "\x07"
    "example\x03"
    "com\x00\x00\x01\x00\x01",
    29);

// A byte view over the text without copying it, so the text must outlive the view.
std::span<const std::byte> bytes(std::string_view text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

TEST(UdpProxy, RelaysEachDatagramAsOneRecordedExchange) {
    Upstream upstream;
    Proxy proxy(upstream.address());
    Socket client;

    client.send_to(proxy.address(), "hello");
    auto reply = client.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->first, "hello");
    // The answer comes from the proxy's listening socket.
    EXPECT_EQ(reply->second, proxy.address());

    client.send_to(proxy.address(), "second datagram");
    ASSERT_TRUE(client.receive());
    // The upstream saw both datagrams in order, because the client waits for each reply before
    // sending the next.
    EXPECT_EQ(upstream.received(), (std::vector<std::string>{"hello", "second datagram"}));

    auto first = proxy.next_record();
    auto second = proxy.next_record();
    // The client has its reply before the exchange is recorded, so the second exchange may be
    // recorded first.
    if (first.request_bytes != 5) std::swap(first, second);
    EXPECT_NE(first.exchange_id, second.exchange_id);
    // The timestamps are copied from the record, since they cannot be predicted; comparing the
    // whole struct then also checks that no fault effects and no failure were recorded.
    model::UdpExchangeRecord expected;
    expected.exchange_id = first.exchange_id;
    expected.proxy = "dns";
    expected.peer = address_text(client.local());
    expected.upstream = upstream.address();
    expected.started_at = first.started_at;
    expected.completed_at = first.completed_at;
    expected.request_bytes = 5;
    expected.response_bytes = 5;
    expected.outcome = UdpExchangeOutcome::Completed;
    EXPECT_EQ(first, expected);
    ASSERT_TRUE(first.completed_at);
    EXPECT_LE(first.started_at, *first.completed_at);
    EXPECT_EQ(second.request_bytes, 15u);
    EXPECT_EQ(second.response_bytes, 15u);

    // Compared as a whole struct so a drift in any counter fails the test.
    EXPECT_EQ(proxy.status().udp, (model::UdpStatus{0, 2, 0, 0, 2, 0, 10, 10}));
    EXPECT_TRUE(proxy.shutdown().has_value());
}

TEST(UdpProxy, RelaysOnlyTheFirstResponse) {
    // The upstream answers each request twice; only one reply may reach the client, and the record
    // counts just the first 4 bytes.
    Upstream upstream(/*answers=*/2);
    Proxy proxy(upstream.address());
    Socket client;
    client.send_to(proxy.address(), "ping");
    ASSERT_TRUE(client.receive());
    EXPECT_EQ(proxy.next_record().response_bytes, 4u);
    EXPECT_FALSE(client.receive(300ms));
}

// A zero-length datagram is a valid UDP payload and is relayed like any other.
TEST(UdpProxy, RelaysEmptyDatagrams) {
    Upstream upstream;
    Proxy proxy(upstream.address());
    Socket client;
    client.send_to(proxy.address(), "");
    auto reply = client.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->first, "");
    auto record = proxy.next_record();
    EXPECT_EQ(record.outcome, UdpExchangeOutcome::Completed);
    EXPECT_EQ(record.request_bytes, 0u);
}

TEST(UdpProxy, RelaysLargeDatagramsWhole) {
    Upstream upstream;
    Proxy proxy(upstream.address());
    Socket client;
    // 60000 bytes, near the largest UDP payload; the i * 7 pattern makes truncation or reordering
    // show up in the comparison.
    std::string large(60000, '\0');
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7);
    client.send_to(proxy.address(), large);
    auto reply = client.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->first, large);
    EXPECT_EQ(proxy.next_record().response_bytes, 60000u);
}

TEST(UdpProxy, ServesIpv6) {
    const udp::endpoint v6(asio::ip::make_address("::1"), 0);
    {
        asio::io_context io;
        udp::socket probe(io);
        std::error_code ec;
        probe.open(udp::v6(), ec);
        if (!ec) probe.bind(v6, ec);
        if (ec) GTEST_SKIP() << "no IPv6 loopback: " << ec.message();
    }
    Upstream upstream(1, 0ms, v6);
    Proxy proxy("[::1]:" + std::to_string(upstream.endpoint().port()), {}, true, v6);
    Socket client(v6);
    client.send_to(proxy.address(), "six");
    auto reply = client.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->first, "six");
    auto record = proxy.next_record();
    EXPECT_EQ(record.peer, "[::1]:" + std::to_string(client.local().port()));
    EXPECT_EQ(record.outcome, UdpExchangeOutcome::Completed);
}

TEST(UdpProxy, DelaysApplyPerDirection) {
    struct Case {
        std::string name;
        std::vector<FaultSpec> faults;
        uint64_t latency_applications;
        uint64_t jitter_applications;
        double total_ms;
    };
    // total_ms traces the delay through each direction: latency on Both adds 100 ms each way for
    // 200, jitter always adds 80 each way for 160, jitter with probability 0 adds nothing, and
    // latency plus jitter on the request direction add 60 + 70 = 130.
    const Case cases[] = {
        {"latency both", {latency(TrafficFlow::Both, 100)}, 2, 0, 200},
        {"latency to-client", {latency(TrafficFlow::ToClient, 150)}, 1, 0, 150},
        {"latency to-upstream", {latency(TrafficFlow::ToUpstream, 150)}, 1, 0, 150},
        {"jitter always", {jitter(TrafficFlow::Both, 80, 1.0)}, 0, 2, 160},
        {"jitter never", {jitter(TrafficFlow::Both, 500, 0.0)}, 0, 0, 0},
        {"delays add up",
         {latency(TrafficFlow::ToUpstream, 60), jitter(TrafficFlow::ToUpstream, 70, 1.0)},
         1,
         1,
         130},
    };
    // One upstream serves every case, since it only echoes and each case gets a fresh Proxy and
    // client.
    Upstream upstream;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Proxy proxy(upstream.address(), c.faults);
        Socket client;
        const auto began = Clock::now();
        client.send_to(proxy.address(), "slow");
        ASSERT_TRUE(client.receive());
        const double elapsed = seconds_since(began);
        // Allows 5 ms below the configured total and a full second above it.
        EXPECT_GE(elapsed, c.total_ms / 1000 - 0.005);
        EXPECT_LT(elapsed, c.total_ms / 1000 + 1.0);
        auto record = proxy.next_record();
        EXPECT_EQ(record.outcome, UdpExchangeOutcome::Completed);
        EXPECT_EQ(record.faults.latency.applications, c.latency_applications);
        EXPECT_EQ(record.faults.jitter.applications, c.jitter_applications);
        EXPECT_DOUBLE_EQ(record.faults.latency.total_delay_ms + record.faults.jitter.total_delay_ms,
                         c.total_ms);
        const auto status = proxy.status();
        // An exchange counts as impacted only when some delay was actually applied.
        EXPECT_EQ(status.udp.impacted, c.total_ms > 0 ? 1u : 0u);
        EXPECT_EQ(status.effects.latency_applications, c.latency_applications);
        EXPECT_EQ(status.effects.jitter_applications, c.jitter_applications);
    }
}

TEST(UdpProxy, BlackholesDropPerDirection) {
    struct Case {
        std::string name;
        std::vector<FaultSpec> faults;
        bool reaches_upstream;
    };
    const Case cases[] = {
        {"to-client", {blackhole(TrafficFlow::ToClient)}, true},
        {"to-upstream", {blackhole(TrafficFlow::ToUpstream)}, false},
        {"both", {blackhole(TrafficFlow::Both)}, false},
    };
    // A fresh upstream per case, so received() counts only that case's datagram.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Upstream upstream;
        Proxy proxy(upstream.address(), c.faults);
        Socket client;
        client.send_to(proxy.address(), "void");
        // The record is awaited before the client listens, since a dropped exchange is recorded
        // without any reply.
        auto record = proxy.next_record();
        EXPECT_EQ(record.outcome, UdpExchangeOutcome::FaultDropped);
        EXPECT_FALSE(record.failure);
        // A ToClient blackhole drops the reply after the 4-byte request was sent; the other two
        // drop the request before anything leaves the proxy.
        EXPECT_EQ(record.request_bytes, c.reaches_upstream ? 4u : 0u);
        EXPECT_EQ(record.response_bytes, 0u);
        EXPECT_EQ(record.faults.blackhole_activations, 1u);
        EXPECT_EQ(upstream.received().size(), c.reaches_upstream ? 1u : 0u);
        EXPECT_FALSE(client.receive(100ms));
        EXPECT_EQ(proxy.status().effects.blackhole_activations, 1u);
        EXPECT_EQ(proxy.status().udp.impacted, 1u);
    }
}

TEST(UdpProxy, BlackholeAfterADelayDropsOnlyOnceTheDelayIsOver) {
    Upstream upstream;
    // The request-direction latency runs before the blackhole drops the datagram, so the record
    // arrives only after about 150 ms and nothing reaches the upstream.
    Proxy proxy(upstream.address(),
                {latency(TrafficFlow::ToUpstream, 150), blackhole(TrafficFlow::Both)});
    Socket client;
    const auto began = Clock::now();
    client.send_to(proxy.address(), "late");
    auto record = proxy.next_record();
    EXPECT_GE(seconds_since(began), 0.145);
    EXPECT_EQ(record.outcome, UdpExchangeOutcome::FaultDropped);
    EXPECT_EQ(record.faults.latency.applications, 1u);
    EXPECT_TRUE(upstream.received().empty());
}

TEST(UdpProxy, DnsFaultsAnswerQueriesInsteadOfTheUpstream) {
    const DnsCase cases[] = {DnsCase::Truncated, DnsCase::Refused,     DnsCase::ServFail,
                             DnsCase::NxDomain,  DnsCase::EmptyAnswer, DnsCase::RandomA};
    Upstream upstream;
    for (DnsCase dns_case : cases) {
        SCOPED_TRACE(std::string(model::tag(dns_case)));
        // Only the first dns fault of the list counts.
        Proxy proxy(upstream.address(), {dns(dns_case), dns(DnsCase::Timeout)});
        Socket client;
        client.send_to(proxy.address(), kQuery);
        auto answer = client.receive();
        ASSERT_TRUE(answer);
        // The expected answer is built from the same query by the code the proxy uses for dns
        // faults.
        auto expected = dns_fault_answer(dns_case, bytes(kQuery));
        ASSERT_TRUE(expected);
        if (dns_case == DnsCase::RandomA) {
            // The address is random; everything before it is fixed.
            ASSERT_EQ(answer->first.size(), expected->size());
            // Compares everything except the last 4 bytes.
            EXPECT_EQ(answer->first.substr(0, expected->size() - 4),
                      text_of(*expected).substr(0, expected->size() - 4));
        } else {
            EXPECT_EQ(answer->first, text_of(*expected));
        }
        auto record = proxy.next_record();
        EXPECT_EQ(record.outcome, UdpExchangeOutcome::Completed);
        // Nothing is forwarded for an answered query, so no request bytes are counted; the
        // response size is that of the synthetic answer.
        EXPECT_EQ(record.request_bytes, 0u);
        EXPECT_EQ(record.response_bytes, expected->size());
        EXPECT_EQ(record.faults.dns_interventions, 1u);
        EXPECT_EQ(proxy.status().effects.dns_interventions, 1u);
        EXPECT_EQ(proxy.status().udp.impacted, 1u);
    }
    EXPECT_TRUE(upstream.received().empty());
}

TEST(UdpProxy, DnsAnswersPassThroughResponseFaults) {
    Upstream upstream;
    // A synthetic dns answer still goes through response faults: the 120 ms ToClient latency
    // delays it.
    Proxy proxy(upstream.address(), {dns(DnsCase::Refused), latency(TrafficFlow::ToClient, 120)});
    Socket client;
    const auto began = Clock::now();
    client.send_to(proxy.address(), kQuery);
    ASSERT_TRUE(client.receive());
    EXPECT_GE(seconds_since(began), 0.115);
    EXPECT_EQ(proxy.next_record().faults.latency.applications, 1u);

    // install replaces the list, so this time the Refused answer meets a ToClient blackhole and is
    // dropped.
    proxy.install({dns(DnsCase::Refused), blackhole(TrafficFlow::ToClient)});
    client.send_to(proxy.address(), kQuery);
    auto record = proxy.next_record();
    EXPECT_EQ(record.outcome, UdpExchangeOutcome::FaultDropped);
    EXPECT_EQ(record.response_bytes, 0u);
    EXPECT_FALSE(client.receive(100ms));
    EXPECT_TRUE(upstream.received().empty());
}

TEST(UdpProxy, UnanswerableDatagramsAreForwardedUnchanged) {
    Upstream upstream;
    Proxy proxy(upstream.address(), {dns(DnsCase::Refused)});
    Socket client;
    // 11 bytes is shorter than a DNS header, so the Refused fault cannot build an answer; the
    // datagram is forwarded unchanged, yet the intervention is still counted.
    const std::string short_datagram = kQuery.substr(0, 11);
    client.send_to(proxy.address(), short_datagram);
    auto reply = client.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->first, short_datagram);
    EXPECT_EQ(upstream.received(), std::vector<std::string>{short_datagram});
    auto record = proxy.next_record();
    EXPECT_EQ(record.outcome, UdpExchangeOutcome::Completed);
    EXPECT_EQ(record.request_bytes, 11u);
    EXPECT_EQ(record.faults.dns_interventions, 1u);
}

TEST(UdpProxy, DnsDelayForwardsAfterItsDelay) {
    struct Case {
        std::optional<uint64_t> delay_ms;
        double at_least;
    };
    // With no delay_ms there is no lower bound on the reply time; with 200 ms the reply takes at
    // least 195 ms. Either way the full query is forwarded and echoed back.
    for (const Case& c : {Case{std::nullopt, 0.0}, Case{200, 0.195}}) {
        Upstream upstream;
        Proxy proxy(upstream.address(), {dns(DnsCase::Delay, c.delay_ms)});
        Socket client;
        const auto began = Clock::now();
        client.send_to(proxy.address(), kQuery);
        auto reply = client.receive();
        ASSERT_TRUE(reply);
        EXPECT_GE(seconds_since(began), c.at_least);
        EXPECT_EQ(reply->first, kQuery);
        auto record = proxy.next_record();
        EXPECT_EQ(record.outcome, UdpExchangeOutcome::Completed);
        EXPECT_EQ(record.request_bytes, kQuery.size());
        EXPECT_EQ(record.faults.dns_interventions, 1u);
    }
}

TEST(UdpProxy, DnsTimeoutSendsNothingToAnyone) {
    Upstream upstream;
    // The Timeout case waits its 300 ms and then drops the exchange without sending anything to
    // the client or the upstream.
    Proxy proxy(upstream.address(), {dns(DnsCase::Timeout, 300)});
    Socket client;
    const auto began = Clock::now();
    client.send_to(proxy.address(), kQuery);
    auto record = proxy.next_record();
    EXPECT_GE(seconds_since(began), 0.295);
    EXPECT_EQ(record.outcome, UdpExchangeOutcome::FaultDropped);
    EXPECT_EQ(record.request_bytes, 0u);
    EXPECT_EQ(record.response_bytes, 0u);
    EXPECT_EQ(record.faults.dns_interventions, 1u);
    EXPECT_FALSE(client.receive(100ms));
    EXPECT_TRUE(upstream.received().empty());
}

TEST(UdpProxy, EachStepReadsTheCurrentFaults) {
    // The upstream answers late; meanwhile the response direction gets a blackhole.
    Upstream upstream(1, 400ms);
    Proxy proxy(upstream.address());
    Socket client;
    client.send_to(proxy.address(), "changing");
    // The blackhole is installed only after the request has reached the upstream, while the 400 ms
    // reply is still pending.
    ASSERT_TRUE(eventually([&] { return upstream.received().size() == 1; }));
    proxy.install({blackhole(TrafficFlow::ToClient)});
    auto record = proxy.next_record();
    EXPECT_EQ(record.outcome, UdpExchangeOutcome::FaultDropped);
    // All 8 bytes of "changing" were forwarded before the drop, so the blackhole acted on the
    // response step alone.
    EXPECT_EQ(record.request_bytes, 8u);
    EXPECT_EQ(record.faults.blackhole_activations, 1u);
    EXPECT_FALSE(client.receive(100ms));

    // An empty list clears every fault, and the next exchange completes normally.
    proxy.install({});
    client.send_to(proxy.address(), "clear");
    ASSERT_TRUE(client.receive());
    EXPECT_EQ(proxy.next_record().outcome, UdpExchangeOutcome::Completed);
}

TEST(UdpProxy, UnansweredRequestFailsAfterTheLimit) {
    asio::io_context io;
    // Nothing answers and nothing reads, so no reply and no refusal ever come back; only the
    // proxy's timeout ends each exchange.
    udp::socket silent(io, kLoopback);  // bound, never read
    const std::string upstream = address_text(silent.local_endpoint());
    Proxy proxy(upstream);
    Socket client;
    // Each request gets its own limit, counted from its own start.
    const auto began = Clock::now();
    client.send_to(proxy.address(), "anyone?");
    std::this_thread::sleep_for(600ms);
    const auto later = Clock::now();
    client.send_to(proxy.address(), "hello??");
    const model::TransportFailure expected{
        FailureStage::Exchange, FailureCategory::TimedOut,
        "UDP exchange " + upstream + ": UDP upstream response timed out"};
    // The second request starts 600 ms after the first, so their records come in that order, each
    // about 10 s (between 9.9 and 11) after its own send.
    for (const auto start : {began, later}) {
        auto record = proxy.next_record();
        EXPECT_GE(seconds_since(start), 9.9);
        EXPECT_LT(seconds_since(start), 11.0);
        EXPECT_EQ(record.outcome, UdpExchangeOutcome::TransferFailed);
        EXPECT_EQ(record.request_bytes, 7u);
        EXPECT_EQ(record.failure, expected);
    }
    EXPECT_EQ(proxy.status().last_failure, expected);
    EXPECT_EQ(proxy.status().udp.failed, 2u);
}

TEST(UdpProxy, AFailedExchangeLeavesTheProxyServing) {
    // Nothing listens on the port at first: the upstream refuses the request.
    const uint16_t port = [] {
        Socket probe;
        return probe.local().port();
    }();
    const std::string upstream = "127.0.0.1:" + std::to_string(port);
    Proxy proxy(upstream);
    Socket client;
    client.send_to(proxy.address(), "refused");
    auto refused = proxy.next_record();
    EXPECT_EQ(refused.outcome, UdpExchangeOutcome::TransferFailed);
    ASSERT_TRUE(refused.failure);
    EXPECT_EQ(refused.failure->stage, FailureStage::Exchange);
    EXPECT_EQ(refused.failure->category, FailureCategory::Other);
    EXPECT_EQ(refused.failure->message,
              "UDP exchange " + upstream + ": Connection refused (os error 111)");

    // The same proxy serves the next datagram once the upstream is there.
    Upstream late(1, 0ms, udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    client.send_to(proxy.address(), "served");
    auto reply = client.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->first, "served");
    EXPECT_EQ(proxy.next_record().outcome, UdpExchangeOutcome::Completed);
    EXPECT_EQ(proxy.status().udp.failed, 1u);
    // udp.completed counts both ended exchanges here, the failed one included, while udp.failed
    // counts only the refused one.
    EXPECT_EQ(proxy.status().udp.completed, 2u);
    EXPECT_TRUE(proxy.shutdown().has_value());
}

TEST(UdpProxy, AClientThatLeftDoesNotDisturbOthers) {
    // The 200 ms delay makes sure the client socket is already closed when the reply comes back.
    Upstream upstream(1, 200ms);
    Proxy proxy(upstream.address());
    {
        Socket gone;
        gone.send_to(proxy.address(), "bye");
    }
    // The reply to the closed port draws a refusal that the listening socket must not report.
    auto left = proxy.next_record();
    EXPECT_EQ(left.outcome, UdpExchangeOutcome::Completed);
    Socket client;
    client.send_to(proxy.address(), "still there");
    auto reply = client.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->first, "still there");
    EXPECT_EQ(proxy.next_record().outcome, UdpExchangeOutcome::Completed);
    EXPECT_TRUE(proxy.shutdown().has_value());
}

TEST(UdpProxy, AnUnresolvableUpstreamFailsEachExchangeOnly) {
    // Refused before any lookup: there is no port to split off.
    Proxy proxy("upstream-without-port");
    Socket client;
    const model::TransportFailure expected{
        FailureStage::Exchange, FailureCategory::Other,
        "UDP exchange upstream-without-port: invalid socket address"};
    for (int i = 0; i < 2; ++i) {
        client.send_to(proxy.address(), "lost");
        auto record = proxy.next_record();
        EXPECT_EQ(record.outcome, UdpExchangeOutcome::TransferFailed);
        // Nothing can be sent without an address, so no request bytes are counted; each datagram
        // fails on its own and the proxy keeps serving.
        EXPECT_EQ(record.request_bytes, 0u);
        EXPECT_EQ(record.failure, expected);
    }
    EXPECT_EQ(proxy.status().udp.failed, 2u);
    EXPECT_EQ(proxy.status().last_failure, expected);
    EXPECT_TRUE(proxy.shutdown().has_value());
}

TEST(UdpProxy, ShutdownCancelsPendingExchanges) {
    asio::io_context io;
    udp::socket silent(io, kLoopback);
    Proxy proxy(address_text(silent.local_endpoint()));
    Socket client;
    // Three exchanges wait on an upstream that never answers.
    for (int i = 0; i < 3; ++i) client.send_to(proxy.address(), "pending");
    ASSERT_TRUE(eventually([&] { return proxy.status().udp.active == 3; }));
    // The extra 100 ms leaves time for each request to be sent upstream, which the later check of
    // 7 request bytes relies on.
    std::this_thread::sleep_for(100ms);

    const auto began = Clock::now();
    EXPECT_TRUE(proxy.shutdown().has_value());
    // Cancellation ends the waits well before the roughly 10 s upstream timeout; cancelled records
    // carry no failure.
    EXPECT_LT(seconds_since(began), 2.0);
    for (int i = 0; i < 3; ++i) {
        auto record = proxy.next_record();
        EXPECT_EQ(record.outcome, UdpExchangeOutcome::Cancelled);
        EXPECT_FALSE(record.failure);
        EXPECT_EQ(record.request_bytes, 7u);
    }
    EXPECT_EQ(proxy.status().udp.active, 0u);
}

TEST(UdpProxy, ShutdownEndsADelay) {
    Upstream upstream;
    Proxy proxy(upstream.address(), {latency(TrafficFlow::ToUpstream, 5000)});
    Socket client;
    client.send_to(proxy.address(), "never");
    // Waits until the 5000 ms request latency is in progress before shutting down.
    ASSERT_TRUE(eventually([&] { return proxy.status().effects.latency_applications == 1; }));
    const auto began = Clock::now();
    EXPECT_TRUE(proxy.shutdown().has_value());
    EXPECT_LT(seconds_since(began), 2.0);
    auto record = proxy.next_record();
    EXPECT_EQ(record.outcome, UdpExchangeOutcome::Cancelled);
    // The delay was cut short before forwarding, so no request bytes were sent and the upstream
    // saw nothing.
    EXPECT_EQ(record.request_bytes, 0u);
    EXPECT_TRUE(upstream.received().empty());
}

TEST(UdpProxy, StoppedRecorderEndsTheProxyWithItsError) {
    // A relayed request, and a query a dns fault answers at once.
    const std::pair<std::vector<FaultSpec>, std::string> cases[] = {
        {{}, "unrecorded"},
        {{dns(DnsCase::Refused)}, kQuery},
    };
    for (const auto& [specs, request] : cases) {
        // The spec count, 0 or 1, tells the two cases apart in the log.
        SCOPED_TRACE(specs.size());
        Upstream upstream;
        Proxy proxy(upstream.address(), specs);
        // The recorder is stopped before any datagram arrives.
        ASSERT_TRUE(await_on(proxy.runtime, proxy.recorder->stop()).has_value());
        Socket client;
        client.send_to(proxy.address(), request);
        // Joined by hand, without cancelling, because the proxy is expected to end on its own with
        // the recorder's error; the reset keeps the destructor from joining again.
        auto joined = await_on(proxy.runtime, std::move(*proxy.proxy).join());
        proxy.proxy.reset();
        ASSERT_FALSE(joined.has_value());
        EXPECT_EQ(joined.error().display(), "transport observation recorder stopped unexpectedly");
        EXPECT_FALSE(client.receive(100ms));
        // In both cases the proxy ends before forwarding anything or answering the client.
        EXPECT_TRUE(upstream.received().empty());
    }
}

TEST(UdpProxy, BindRefusesAPortInUse) {
    rt::Runtime runtime(1);
    // Holding this socket keeps its port in use for the bind below.
    Socket taken;
    // The recorder is started without a record sender; bind should fail before it is ever used.
    auto [handle, task] = ObservationRecorder::start(std::nullopt, runtime.executor());
    auto bound =
        RunningUdpProxy::bind(taken.local(), "dns", "127.0.0.1:1", *FaultRuntime::create({}, true),
                              rt::CancellationToken(), handle, runtime.executor());
    ASSERT_FALSE(bound.has_value());
    EXPECT_EQ(rt::os_error(bound.error().code), std::errc::address_in_use);
}

TEST(UdpProxy, TransferFailureCategories) {
    struct Case {
        std::error_code code;
        FailureCategory category;
    };
    // Timeouts map to TimedOut, unreachable host or network to NetworkUnreachable, and refusal,
    // reset and a failed lookup to Other.
    const Case cases[] = {
        {std::make_error_code(std::errc::timed_out), FailureCategory::TimedOut},
        {std::error_code(EHOSTUNREACH, std::system_category()),
         FailureCategory::NetworkUnreachable},
        {asio::error::network_unreachable, FailureCategory::NetworkUnreachable},
        {std::error_code(ECONNREFUSED, std::system_category()), FailureCategory::Other},
        {std::error_code(ECONNRESET, std::system_category()), FailureCategory::Other},
        {asio::error::host_not_found, FailureCategory::Other},
    };
    for (const Case& c : cases) {
        auto failure = transfer_failure("10.0.0.2:53", IoError{c.code, "boom"});
        // The message is "UDP exchange", the upstream text and the error's own text.
        EXPECT_EQ(failure, (model::TransportFailure{FailureStage::Exchange, c.category,
                                                    "UDP exchange 10.0.0.2:53: boom"}))
            << c.code.message();
    }
}

// Pending exchanges hold no receive buffer while they wait for their upstream.
TEST(UdpProxy, ManyPendingExchangesStayLight) {
    const size_t count = kSanitized ? 2000 : 10000;
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    // Thousands of exchanges stay open at once, so the open-file limit is raised to count plus 256
    // of headroom; rlim_cur is capped at the hard limit, and the test is skipped if that cap is
    // still too low.
    if (files.rlim_cur < count + 256) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, count + 256);
        ::setrlimit(RLIMIT_NOFILE, &files);
        if (files.rlim_cur < count + 256) GTEST_SKIP() << "too few file descriptors";
    }
    // Reads the second field of /proc/self/statm, resident pages, and converts it to bytes with
    // the page size.
    auto resident = [] {
        std::ifstream statm("/proc/self/statm");
        size_t size = 0, pages = 0;
        statm >> size >> pages;
        return pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    };

    asio::io_context io;
    udp::socket silent(io, kLoopback);
    // No record queue, so records for thousands of exchanges do not pile up; status counters still
    // work.
    Proxy proxy(address_text(silent.local_endpoint()), {}, /*keep_records=*/false);
    Socket client;
    const size_t before = resident();
    // Paced so that the proxy's receive buffer never overflows.
    for (size_t sent = 0; sent < count;) {
        for (size_t i = 0; i < 100 && sent < count; ++i, ++sent) {
            client.send_to(proxy.address(), "0123456789abcdef0123456789abcdef0123456789");
        }
        // Each batch of 100 must be taken by the proxy before the next is sent.
        ASSERT_TRUE(eventually([&] { return proxy.status().udp.started == sent; }));
    }
    // Gives the exchanges time to settle before memory is measured.
    std::this_thread::sleep_for(300ms);
    const size_t grown = resident() - before;
    EXPECT_EQ(proxy.status().udp.active, count);
    std::printf("%zu pending exchanges: resident memory grew by %.1f MiB\n", count,
                static_cast<double>(grown) / (1 << 20));
    if (!kSanitized) {
        // 100 MiB over 10000 pending exchanges allows about 10 KiB each.
        EXPECT_LT(grown, size_t{100} << 20);
    }

    const auto began = Clock::now();
    EXPECT_TRUE(proxy.shutdown().has_value());
    EXPECT_LT(seconds_since(began), 10.0);
    // After shutdown every cancelled exchange is counted in udp.completed.
    EXPECT_TRUE(eventually([&] { return proxy.status().udp.completed == count; }));
    EXPECT_EQ(proxy.status().udp.active, 0u);
}

// A burst sent faster than any receive loop takes it waits in the listening socket's buffer,
// which is as large as the system allows; the system's default holds a few hundred datagrams.
TEST(UdpProxy, ABurstBeyondTheDefaultReceiveBufferIsTakenWhole) {
    constexpr size_t kBurst = 3000;
    const std::optional<int> limit = largest_receive_buffer();
    // A small datagram takes up to 2 KiB of the buffer, the kernel's bookkeeping included, and
    // the kernel grants twice what is asked.
    if (!limit || 2 * static_cast<size_t>(*limit) < kBurst * 2048) {
        GTEST_SKIP() << "net.core.rmem_max is too small for the burst";
    }
    {
        asio::io_context io;
        // A listener bound the way the proxy binds must report the largest allowed receive buffer.
        auto socket = bind_datagram_listener(kLoopback, io.get_executor());
        ASSERT_TRUE(socket.has_value());
        udp::socket::receive_buffer_size size;
        socket->get_option(size);
        EXPECT_EQ(size.value(), *limit);
    }

    asio::io_context io;
    udp::socket silent(io, kLoopback);
    Proxy proxy(address_text(silent.local_endpoint()), {}, /*keep_records=*/false);
    Socket client;
    // Sent back to back with no pacing, unlike ManyPendingExchangesStayLight, so the listening
    // socket's buffer has to hold the burst.
    for (size_t i = 0; i < kBurst; ++i) {
        client.send_to(proxy.address(), "0123456789abcdef0123456789abcdef01234567");
    }
    EXPECT_TRUE(eventually([&] { return proxy.status().udp.started == kBurst; }))
        << proxy.status().udp.started << " of " << kBurst << " started";
    EXPECT_TRUE(proxy.shutdown().has_value());
    // Every datagram of the burst started an exchange, and each was ended by the shutdown.
    EXPECT_EQ(proxy.status().udp.completed, kBurst);
}

// The engine binds UDP proxies next to TCP ones and joins them at shutdown.
TEST(UdpEngine, StartsRelaysAndShutsDown) {
    rt::Runtime runtime(2);
    Upstream upstream;
    FaultEngine engine;
    // The test relies on this to get a receiver from take_transport_events below.
    engine.transport_events = 16;
    // A TCP proxy whose upstream is never contacted, there only to show both kinds start together.
    engine.proxies.push_back(
        EngineProxy{"web", "127.0.0.1:0", "127.0.0.1:1", {}, model::TransportProtocol::Tcp});
    engine.proxies.push_back(EngineProxy{"dns",
                                         "127.0.0.1:0",
                                         upstream.address(),
                                         {dns(DnsCase::NxDomain)},
                                         model::TransportProtocol::Udp});
    auto started = await_on(runtime, std::move(engine).start(runtime.executor()));
    ASSERT_TRUE(started.has_value()) << started.error().display();
    std::shared_ptr<RunningEngine> running = std::move(*started);
    ASSERT_EQ(running->tcp_endpoints().size(), 1u);
    ASSERT_EQ(running->udp_endpoints().size(), 1u);
    const udp::endpoint address = running->udp_endpoints()[0];
    EXPECT_NE(address.port(), 0);

    Socket client;
    client.send_to(address, kQuery);
    auto answer = client.receive();
    ASSERT_TRUE(answer);
    // The expected NXDOMAIN answer is built from the query with the library's own response
    // builder.
    EXPECT_EQ(answer->first, text_of(*dns_response(bytes(kQuery), kDnsNxDomain, false)));
    auto events = running->take_transport_events();
    ASSERT_TRUE(events);
    auto record = await_on(runtime, events->receive());
    ASSERT_TRUE(record && record->udp());
    EXPECT_EQ(record->udp()->proxy, "dns");

    // The shutdown summary carries the final status, so counters can be checked after the proxies
    // are gone.
    auto summary = await_on(runtime, running->shutdown());
    ASSERT_TRUE(summary.has_value()) << summary.error().display();
    EXPECT_EQ(summary->status.udp.completed, 1u);
    EXPECT_EQ(summary->status.effects.dns_interventions, 1u);
}

TEST(UdpEngine, FailedBindStopsTheProxiesAlreadyBound) {
    rt::Runtime runtime(2);
    Socket taken;
    // A port freed by the probe, for the first proxy to bind.
    const uint16_t first_port = [] {
        Socket probe;
        return probe.local().port();
    }();
    FaultEngine engine;
    engine.proxies.push_back(EngineProxy{"a",
                                         "127.0.0.1:" + std::to_string(first_port),
                                         "127.0.0.1:1",
                                         {},
                                         model::TransportProtocol::Udp});
    // The second proxy targets the port held by `taken`, so its bind fails after the first has
    // succeeded.
    engine.proxies.push_back(EngineProxy{
        "b", address_text(taken.local()), "127.0.0.1:1", {}, model::TransportProtocol::Udp});
    auto started = await_on(runtime, std::move(engine).start(runtime.executor()));
    ASSERT_FALSE(started.has_value());
    EXPECT_TRUE(started.error().display().starts_with("I/O error: Address already in use"))
        << started.error().display();
    // The first proxy has released its port.
    asio::io_context io;
    udp::socket again(io);
    again.open(udp::v4());
    std::error_code ec;
    // Binding the first port again succeeds only if the failed start released the proxy already
    // bound there.
    again.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), first_port), ec);
    EXPECT_FALSE(ec) << ec.message();
}

}  // namespace
}  // namespace ostrel::engine
