/*
 * Exercises the transport observation recorder from the outside. ObservationRecorder::start
 * returns a recorder handle and a collector task, and records go out on a bounded queue that the
 * test reads. A transport announces itself with open(), which yields a guard. It counts bytes and
 * fault effects on its shared TransportMetrics, and it finishes through the guard, which turns it
 * into a TransportRecord and updates the live status counters. The Harness wraps the runtime, the
 * recorder and the record reader, and uses snapshot() as a barrier before status is read.
 * BusyRuntime stalls a one-thread runtime so that the tests can fill the observation queue on
 * purpose.
 */
#include "ostrel-engine/observation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ostrel-engine/rt/runtime.hpp"

namespace ostrel::engine {
namespace {

using namespace std::chrono_literals;
using model::TcpStreamOutcome;
using model::Timestamp;
using model::TransportFailure;
using model::TransportProtocol;
using model::UdpExchangeOutcome;
using model::Uuid;

// Error text that every recorder call is expected to display once stop() has ended the collector.
constexpr auto kStopped = "transport observation recorder stopped unexpectedly";

// A connect-stage failure, built fresh on each call and compared by value, used both as the
// reported failure and as the expected last_failure.
TransportFailure refused() {
    return {model::FailureStage::Connect, model::FailureCategory::ConnectionRefused,
            "connect to 127.0.0.1:9: connection refused"};
}

// An exchange-stage failure, built fresh on each call, paired with UDP TransferFailed outcomes and
// expected back unchanged in records and status.
TransportFailure timed_out() {
    return {model::FailureStage::Exchange, model::FailureCategory::TimedOut,
            "UDP exchange 127.0.0.1:53: UDP upstream response timed out"};
}

// A runtime, a recorder on it and the reader of its record queue.
class Harness {
  public:
    // record_capacity bounds the queue that finished records go to, and it is the queue the
    // dropped-record tests fill. threads sizes the runtime, and the tests that must stall the
    // collector with BusyRuntime pass 1.
    explicit Harness(size_t record_capacity = 1024, size_t threads = 4) : runtime_(threads) {
        auto [sender, receiver] = rt::make_queue<model::TransportRecord>(record_capacity);
        // The recorder writes into `sender`, and the test keeps `receiver` as records_ so it can
        // read or discard what the recorder emits.
        auto [recorder, collector] =
            ObservationRecorder::start(std::move(sender), runtime_.executor());
        // Kept in an optional so that drop_recorder() can destroy this handle while the runtime
        // and collector stay alive.
        recorder_.emplace(std::move(recorder));
        collector_ = std::move(collector);
        records_ = std::move(receiver);
    }

    ObservationRecorder& recorder() { return *recorder_; }
    rt::QueueReceiver<model::TransportRecord>& records() { return records_; }
    rt::Task<void>& collector() { return collector_; }
    rt::Runtime& runtime() { return runtime_; }
    // Releases only the harness's handle; a live guard still keeps the collector running, as
    // CollectorEndsWhenEveryHandleIsGone checks.
    void drop_recorder() { recorder_.reset(); }

    // Runs `op` on the runtime and waits for it, never longer than a few seconds.
    template <typename T>
    T run(asio::awaitable<T> op) {
        // use_future turns the coroutine into a std::future, so a value or exception from `op`
        // comes back through future.get() on this thread.
        auto future = asio::co_spawn(runtime_.executor(), std::move(op), asio::use_future);
        // A hung coroutine fails the test with an exception instead of blocking it forever.
        if (future.wait_for(10s) != std::future_status::ready) {
            throw std::runtime_error("operation did not complete in time");
        }
        return future.get();
    }

    // Each transport gets its own metrics object bound to the recorder's live status; the
    // shared_ptr lets a test keep adding bytes after open() has taken its copy.
    std::shared_ptr<TransportMetrics> metrics(TransportProtocol protocol) {
        return std::make_shared<TransportMetrics>(protocol, recorder_->live());
    }

    ObservationGuard open(const std::shared_ptr<TransportMetrics>& metrics,
                          Uuid id = Uuid::new_v4()) {
        // The proxy, peer and upstream strings are fixed here, and the record tests expect exactly
        // these values back.
        auto guard =
            run(recorder_->open(id, "database", "127.0.0.1:51512", "database:5432", metrics));
        // A refused announcement becomes an exception, so tests that expect open() to fail call
        // recorder().open() directly instead.
        if (!guard) throw std::runtime_error(guard.error().display());
        return std::move(*guard);
    }

    void finish(ObservationGuard guard, TcpStreamOutcome outcome,
                std::optional<TransportFailure> failure = std::nullopt) {
        // Consumes the guard and waits until the TCP finish has been handed over; the outcome's
        // type picks this overload or the UDP one.
        run(std::move(guard).finish_tcp(outcome, std::move(failure)));
    }
    void finish(ObservationGuard guard, UdpExchangeOutcome outcome,
                std::optional<TransportFailure> failure = std::nullopt) {
        run(std::move(guard).finish_udp(outcome, std::move(failure)));
    }

    // Also a barrier: the collector answers only after every earlier message.
    model::TransportSummary snapshot() {
        // The collector answers a snapshot only after earlier messages, so after this returns
        // every finish sent before it has been applied to the counters.
        auto summary = run(recorder_->snapshot());
        if (!summary) throw std::runtime_error(summary.error().display());
        return std::move(*summary);
    }

    // Reads the live counters directly, without going through the collector; tests call snapshot()
    // or receive a record first so that earlier finishes are already counted.
    model::TransportStatus status() { return recorder_->live()->status(); }

    // Drains the record queue without waiting, stopping at the first empty try_receive, and keeps
    // queue order.
    std::vector<model::TransportRecord> queued_records() {
        std::vector<model::TransportRecord> out;
        while (auto record = records_.try_receive()) out.push_back(std::move(*record));
        return out;
    }

  private:
    // Declared first so that it outlives everything that sends to the collector.
    rt::Runtime runtime_;
    // Destroyed before runtime_ because members are destroyed in reverse order.
    std::optional<ObservationRecorder> recorder_;
    // Handle to the collector task from start(), joined once stop() or the loss of every handle
    // has ended it.
    rt::Task<void> collector_;
    // Assignable from outside: ReaderGoneStopsOfferingAndCounting replaces it with a
    // default-constructed receiver to take the reader away.
    rt::QueueReceiver<model::TransportRecord> records_;
};

// Keeps a one-thread runtime busy from construction until release(), so that the collector
// cannot drain the observation queue meanwhile.
class BusyRuntime {
  public:
    // Returns only after the posted handler is running. On a one-thread runtime that means the
    // only thread is held, and no collector work runs until release().
    explicit BusyRuntime(rt::Runtime& runtime) {
        // The release future is taken before posting and copied into the handler as a
        // shared_future, so the handler can wait on it while this object keeps the promise.
        asio::post(runtime.executor(), [this, released = release_.get_future().share()] {
            blocked_.set_value();
            released.wait();
        });
        // Without this wait the handler might not have started yet, and the collector could still
        // drain messages the test expects to pile up.
        blocked_.get_future().wait();
    }
    // Frees the blocked thread even when a test returns early through a failed ASSERT before
    // calling release().
    ~BusyRuntime() { release(); }
    BusyRuntime(const BusyRuntime&) = delete;
    BusyRuntime& operator=(const BusyRuntime&) = delete;

    // The flag makes a second call harmless, because setting a std::promise value twice throws
    // std::future_error.
    void release() {
        if (!released_) {
            released_ = true;
            release_.set_value();
        }
    }

  private:
    std::promise<void> blocked_;
    std::promise<void> release_;
    bool released_ = false;
};

// A new recorder reports every counter as zero and last_failure as null. Byte averages are written
// as integers and millisecond averages as 0.0, in this exact field order.
TEST(ObservationRecorder, FreshStatusJson) {
    Harness h;
    EXPECT_EQ(model::to_json(h.status()),
              "{\"tcp\":{\"active\":0,\"opened\":0,\"active_impacted\":0,\"impacted\":0,"
              "\"completed\":0,\"failed\":0,\"average_bytes_to_upstream\":0,"
              "\"average_bytes_to_client\":0},"
              "\"udp\":{\"active\":0,\"started\":0,\"active_impacted\":0,\"impacted\":0,"
              "\"completed\":0,\"failed\":0,\"average_request_bytes\":0,"
              "\"average_response_bytes\":0},"
              "\"effects\":{\"latency_applications\":0,\"average_latency_ms\":0.0,"
              "\"jitter_applications\":0,\"average_jitter_ms\":0.0,"
              "\"bandwidth_bytes_limited\":0,\"blackhole_activations\":0,"
              "\"connection_resets\":0,\"dns_interventions\":0},"
              "\"dropped_records\":0,\"last_failure\":null}");
}

TEST(ObservationRecorder, FinishedTcpStreamBecomesRecord) {
    Harness h;
    const auto id = Uuid::new_v4();
    // Taken before open() so the record's timestamps can be bounded without knowing their exact
    // values.
    const auto before = Timestamp::now();
    auto metrics = h.metrics(TransportProtocol::Tcp);
    auto guard = h.open(metrics, id);
    EXPECT_TRUE(guard.armed());
    EXPECT_EQ(guard.id(), id);
    metrics->add_bytes_to_upstream(512);
    metrics->add_bytes_to_client(2048);
    // Marks the stream as impacted for the status counters; the record's expected value below has
    // no field for it.
    metrics->mark_impacted();
    // The argument is in thousandths of the recorded millisecond figure: 118'734 shows up below as
    // one latency application of 118.734 ms.
    metrics->latency_applied(118'734);
    // One blackhole on one side gives one activation in the record.
    metrics->blackhole(Side::ToClient);
    h.finish(std::move(guard), TcpStreamOutcome::Completed);
    const auto after = Timestamp::now();

    // This is the only finished transport, so the first record received is this stream's.
    auto record = h.run(h.records().receive());
    ASSERT_TRUE(record.has_value());
    const auto* stream = record->tcp();
    ASSERT_NE(stream, nullptr);
    EXPECT_LE(before, stream->opened_at);
    ASSERT_TRUE(stream->closed_at.has_value());
    EXPECT_LE(stream->opened_at, *stream->closed_at);
    EXPECT_LE(*stream->closed_at, after);

    // The timestamps are copied from the actual record because only their order was checked above;
    // every other field must match exactly.
    model::TcpStreamRecord expected;
    expected.stream_id = id;
    expected.proxy = "database";
    expected.peer = "127.0.0.1:51512";
    expected.upstream = "database:5432";
    expected.opened_at = stream->opened_at;
    expected.closed_at = stream->closed_at;
    expected.bytes_to_upstream = 512;
    expected.bytes_to_client = 2048;
    expected.faults.latency = {1, 118.734};
    expected.faults.blackhole_activations = 1;
    expected.outcome = TcpStreamOutcome::Completed;
    EXPECT_EQ(*stream, expected);
}

TEST(ObservationRecorder, FinishedUdpExchangeBecomesRecord) {
    Harness h;
    const auto id = Uuid::new_v4();
    auto metrics = h.metrics(TransportProtocol::Udp);
    auto guard = h.open(metrics, id);
    // For UDP, bytes to upstream are reported as request_bytes, and response_bytes stays 0 because
    // nothing went to the client.
    metrics->add_bytes_to_upstream(29);
    metrics->dns_intervention();
    h.finish(std::move(guard), UdpExchangeOutcome::TransferFailed, timed_out());

    auto record = h.run(h.records().receive());
    ASSERT_TRUE(record.has_value());
    const auto* exchange = record->udp();
    ASSERT_NE(exchange, nullptr);
    ASSERT_TRUE(exchange->completed_at.has_value());

    model::UdpExchangeRecord expected;
    expected.exchange_id = id;
    expected.proxy = "database";
    expected.peer = "127.0.0.1:51512";
    expected.upstream = "database:5432";
    expected.started_at = exchange->started_at;
    expected.completed_at = exchange->completed_at;
    expected.request_bytes = 29;
    expected.response_bytes = 0;
    expected.faults.dns_interventions = 1;
    expected.outcome = UdpExchangeOutcome::TransferFailed;
    expected.failure = timed_out();
    EXPECT_EQ(*exchange, expected);

    auto status = h.status();
    // Fields in JSON order: active 0, started 1, active_impacted 0, impacted 0, completed 1,
    // failed 1, average request bytes 29, average response bytes 0. A TransferFailed exchange
    // counts as both completed and failed.
    EXPECT_EQ(status.udp, (model::UdpStatus{0, 1, 0, 0, 1, 1, 29, 0}));
    EXPECT_EQ(status.last_failure, timed_out());
}

TEST(ObservationRecorder, OutcomesCountInCompletedAndFailuresInFailed) {
    // Each step finishes one stream and gives the running totals expected after it.
    struct Step {
        TcpStreamOutcome outcome;
        std::optional<TransportFailure> failure;
        uint64_t completed;
        uint64_t failed;
        std::optional<TransportFailure> last_failure;
    };
    // Every outcome adds one to completed, and only a reported failure adds to failed. Step four
    // shows that a later success does not clear last_failure.
    const Step steps[] = {
        {TcpStreamOutcome::FaultReset, std::nullopt, 1, 0, std::nullopt},
        {TcpStreamOutcome::Cancelled, std::nullopt, 2, 0, std::nullopt},
        {TcpStreamOutcome::UpstreamConnectFailed, refused(), 3, 1, refused()},
        {TcpStreamOutcome::Completed, std::nullopt, 4, 1, refused()},
        {TcpStreamOutcome::TransferFailed, timed_out(), 5, 2, timed_out()},
    };
    Harness h;
    for (const auto& step : steps) {
        h.finish(h.open(h.metrics(TransportProtocol::Tcp)), step.outcome, step.failure);
        // Used as a barrier so the status read next includes this finish.
        h.snapshot();
        auto status = h.status();
        // Labels any failure below with the outcome under test.
        SCOPED_TRACE(std::string(model::tag(step.outcome)));
        EXPECT_EQ(status.tcp.completed, step.completed);
        EXPECT_EQ(status.tcp.failed, step.failed);
        EXPECT_EQ(status.tcp.active, 0u);
        EXPECT_EQ(status.last_failure, step.last_failure);
    }
    // TCP traffic leaves every UDP counter at its default.
    EXPECT_EQ(h.status().udp, model::UdpStatus{});
}

TEST(ObservationRecorder, ByteAveragesOverFinishedTransports) {
    Harness h;
    // Upstream bytes 3 + 3 + 4 = 10 over three finished streams give an average of 3, reported as
    // an integer; client bytes average 100.
    for (uint64_t bytes : {3, 3, 4}) {
        auto metrics = h.metrics(TransportProtocol::Tcp);
        auto guard = h.open(metrics);
        metrics->add_bytes_to_upstream(bytes);
        metrics->add_bytes_to_client(100);
        h.finish(std::move(guard), TcpStreamOutcome::Completed);
    }
    // An open stream's bytes stay out of the averages.
    auto open_metrics = h.metrics(TransportProtocol::Tcp);
    auto open_guard = h.open(open_metrics);
    // Counted in opened (4 in total) but not in completed (3), so these 1000 bytes do not move the
    // average.
    open_metrics->add_bytes_to_upstream(1000);
    h.snapshot();

    auto status = h.status();
    EXPECT_EQ(status.tcp.completed, 3u);
    EXPECT_EQ(status.tcp.opened, 4u);
    EXPECT_EQ(status.tcp.average_bytes_to_upstream, 3u);
    EXPECT_EQ(status.tcp.average_bytes_to_client, 100u);
    // The integer average also reaches the JSON form unchanged.
    EXPECT_NE(model::to_json(status).find("\"average_bytes_to_upstream\":3,"), std::string::npos);
}

TEST(ObservationRecorder, ImpactedStaysAfterFinishActiveImpactedFalls) {
    Harness h;
    auto metrics = h.metrics(TransportProtocol::Tcp);
    auto guard = h.open(metrics);
    // Active but never marked impacted, so it counts in active and not in active_impacted.
    auto untouched = h.open(h.metrics(TransportProtocol::Tcp));
    metrics->mark_impacted();
    // Two applications of 100 and 150 ms average to 125.0 ms.
    metrics->latency_applied(100'000);
    metrics->latency_applied(150'000);
    h.snapshot();

    auto status = h.status();
    EXPECT_EQ(status.tcp.active, 2u);
    EXPECT_EQ(status.tcp.active_impacted, 1u);
    EXPECT_EQ(status.tcp.impacted, 1u);
    EXPECT_EQ(status.effects.latency_applications, 2u);
    EXPECT_EQ(status.effects.average_latency_ms, 125.0);

    // Finishing lowers active and active_impacted, while impacted and the latency totals stay as
    // they were.
    h.finish(std::move(guard), TcpStreamOutcome::Completed);
    h.finish(std::move(untouched), TcpStreamOutcome::Completed);
    h.snapshot();
    status = h.status();
    EXPECT_EQ(status.tcp.active, 0u);
    EXPECT_EQ(status.tcp.active_impacted, 0u);
    EXPECT_EQ(status.tcp.impacted, 1u);
    EXPECT_NE(
        model::to_json(status).find("\"latency_applications\":2,\"average_latency_ms\":125.0"),
        std::string::npos);
}

TEST(ObservationRecorder, BlackholeOnBothSidesCountsTwo) {
    Harness h;
    auto metrics = h.metrics(TransportProtocol::Tcp);
    auto guard = h.open(metrics);
    // Repeated blackholes on the same side count once per stream, so these ten calls over two
    // sides give 2, both in the record and in the effects total.
    for (int i = 0; i < 5; ++i) {
        metrics->blackhole(Side::ToUpstream);
        metrics->blackhole(Side::ToClient);
    }
    h.finish(std::move(guard), TcpStreamOutcome::Cancelled);
    auto record = h.run(h.records().receive());
    ASSERT_TRUE(record && record->tcp());
    EXPECT_EQ(record->tcp()->faults.blackhole_activations, 2u);
    EXPECT_EQ(h.status().effects.blackhole_activations, 2u);
}

TEST(ObservationRecorder, RecordsBeyondCapacityAreCountedAsDropped) {
    constexpr size_t kCapacity = 1024;
    Harness h(kCapacity);
    // Exactly fills the record queue, so nothing is dropped yet.
    for (size_t i = 0; i < kCapacity; ++i) {
        h.finish(h.open(h.metrics(TransportProtocol::Tcp)), TcpStreamOutcome::Completed);
    }
    h.snapshot();
    EXPECT_EQ(h.status().dropped_records, 0u);

    // A dropped record still counts in the totals.
    auto dropped = h.metrics(TransportProtocol::Tcp);
    auto dropped_guard = h.open(dropped);
    // (1024 + 1) * 8 = 8200 bytes over 1025 completed streams averages to 8, which shows that the
    // dropped stream still counts in the totals.
    dropped->add_bytes_to_upstream((kCapacity + 1) * 8);
    h.finish(std::move(dropped_guard), TcpStreamOutcome::Completed);
    h.snapshot();
    EXPECT_EQ(h.status().dropped_records, 1u);
    EXPECT_EQ(h.status().tcp.average_bytes_to_upstream, 8u);
    // A UDP record that finds the queue full is dropped as well, bringing the count to 2.
    h.finish(h.open(h.metrics(TransportProtocol::Udp)), UdpExchangeOutcome::Completed);
    h.snapshot();
    EXPECT_EQ(h.status().dropped_records, 2u);

    // Reading one record makes room for exactly one more.
    ASSERT_TRUE(h.records().try_receive().has_value());
    const auto id = Uuid::new_v4();
    // Fits into the single freed slot, so dropped_records stays at 2 and this exchange ends up
    // last in the queue.
    h.finish(h.open(h.metrics(TransportProtocol::Udp), id), UdpExchangeOutcome::Completed);
    h.snapshot();
    EXPECT_EQ(h.status().dropped_records, 2u);
    auto records = h.queued_records();
    ASSERT_EQ(records.size(), kCapacity);
    ASSERT_TRUE(records.back().udp());
    EXPECT_EQ(records.back().udp()->exchange_id, id);

    auto status = h.status();
    // 1024 streams, the dropped stream, the dropped exchange and the exchange that fit: 1027 =
    // kCapacity + 3.
    EXPECT_EQ(status.tcp.completed + status.udp.completed, kCapacity + 3);
}

TEST(ObservationRecorder, ReaderGoneStopsOfferingAndCounting) {
    // A record queue of one: the first record fills it and the second is dropped.
    Harness h(1);
    h.finish(h.open(h.metrics(TransportProtocol::Tcp)), TcpStreamOutcome::Completed);
    h.finish(h.open(h.metrics(TransportProtocol::Tcp)), TcpStreamOutcome::Completed);
    h.snapshot();
    EXPECT_EQ(h.status().dropped_records, 1u);

    // Destroys the original reader. After that, records are no longer offered or counted as
    // dropped, though completed keeps rising to 5.
    h.records() = rt::QueueReceiver<model::TransportRecord>{};
    for (int i = 0; i < 3; ++i) {
        h.finish(h.open(h.metrics(TransportProtocol::Tcp)), TcpStreamOutcome::Completed);
    }
    h.snapshot();
    auto status = h.status();
    EXPECT_EQ(status.dropped_records, 1u);
    EXPECT_EQ(status.tcp.completed, 5u);
}

TEST(ObservationRecorder, DroppedArmedGuardFinishesCancelled) {
    Harness h;
    const auto tcp_id = Uuid::new_v4();
    const auto udp_id = Uuid::new_v4();
    {
        // Both guards are armed when they leave the scope without a finish.
        auto tcp = h.open(h.metrics(TransportProtocol::Tcp), tcp_id);
        auto udp = h.open(h.metrics(TransportProtocol::Udp), udp_id);
        // Moving hands the duty over: only the destination reports.
        auto moved = std::move(tcp);
        // The moved-from guard is disarmed, so its destruction sends nothing and the stream gives
        // just one record.
        EXPECT_FALSE(tcp.armed());
        EXPECT_TRUE(moved.armed());
    }
    auto summary = h.snapshot();
    // Both dropped guards have finished, so nothing is listed as active.
    EXPECT_TRUE(summary.tcp_streams.empty());
    EXPECT_TRUE(summary.udp_exchanges.empty());

    auto records = h.queued_records();
    // Locals are destroyed in reverse order: `moved`, which holds the TCP stream, reports first,
    // then the UDP guard, and the disarmed `tcp` last with nothing.
    ASSERT_EQ(records.size(), 2u);
    ASSERT_TRUE(records[0].tcp());
    EXPECT_EQ(records[0].tcp()->stream_id, tcp_id);
    EXPECT_EQ(records[0].tcp()->outcome, TcpStreamOutcome::Cancelled);
    EXPECT_EQ(records[0].tcp()->failure, std::nullopt);
    EXPECT_TRUE(records[0].tcp()->closed_at.has_value());
    ASSERT_TRUE(records[1].udp());
    EXPECT_EQ(records[1].udp()->exchange_id, udp_id);
    EXPECT_EQ(records[1].udp()->outcome, UdpExchangeOutcome::Cancelled);
    EXPECT_EQ(records[1].udp()->failure, std::nullopt);

    auto status = h.status();
    // Cancelled counts as completed and not as failed.
    EXPECT_EQ(status.tcp.completed, 1u);
    EXPECT_EQ(status.udp.completed, 1u);
    EXPECT_EQ(status.tcp.failed + status.udp.failed, 0u);
    EXPECT_EQ(status.tcp.active + status.udp.active, 0u);
}

// Takes the recorder by value so the coroutine holds its own handle. The guard lives in the
// coroutine frame, and the hour-long wait means only an abort ends the coroutine, dropping the
// still-armed guard.
asio::awaitable<void> open_and_hang(ObservationRecorder recorder, Uuid id,
                                    std::shared_ptr<std::promise<void>> opened) {
    auto metrics = std::make_shared<TransportMetrics>(TransportProtocol::Tcp, recorder.live());
    auto guard = co_await recorder.open(id, "database", "127.0.0.1:1", "database:5432", metrics);
    metrics->add_bytes_to_upstream(3);
    // The promise is held by shared_ptr because the test thread and the coroutine both use it and
    // either may finish first.
    opened->set_value();
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await forever.async_wait(asio::use_awaitable);
}

TEST(ObservationRecorder, AbortedTaskFinishesCancelled) {
    Harness h;
    const auto id = Uuid::new_v4();
    auto opened = std::make_shared<std::promise<void>>();
    auto task = rt::Task<void>::spawn(h.runtime().executor(),
                                      open_and_hang(h.recorder(), id, opened), "connection");
    ASSERT_EQ(opened->get_future().wait_for(10s), std::future_status::ready);
    // Abort lands while the coroutine sits in the timer wait, after its announcement has been
    // processed.
    task.abort();
    // An aborted task's join gives no value.
    EXPECT_FALSE(h.run(task.join()).has_value());

    auto record = h.run(h.records().receive());
    ASSERT_TRUE(record && record->tcp());
    EXPECT_EQ(record->tcp()->stream_id, id);
    EXPECT_EQ(record->tcp()->outcome, TcpStreamOutcome::Cancelled);
    EXPECT_EQ(record->tcp()->failure, std::nullopt);
    // Bytes counted before the abort are kept in the Cancelled record.
    EXPECT_EQ(record->tcp()->bytes_to_upstream, 3u);
    EXPECT_EQ(h.snapshot().tcp_streams.size(), 0u);
}

// Guards dropped while the collector is stalled cannot wait for room in the observation queue.
// Finishes that do not fit are lost, and those streams are still listed as active. The record
// queue of 4096 is large enough that no records are dropped.
TEST(ObservationRecorder, DroppedGuardOnFullQueueStaysActive) {
    // One runtime thread, held busy, so the collector cannot drain the observation queue while
    // the guards are dropped.
    Harness h(4096, 1);
    constexpr size_t kGuards = 1100;
    std::vector<ObservationGuard> guards;
    for (size_t i = 0; i < kGuards; ++i)
        guards.push_back(h.open(h.metrics(TransportProtocol::Tcp)));
    // Every announcement processed, so the queue is empty before the guards go.
    h.snapshot();

    BusyRuntime busy(h.runtime());
    // Each destructor tries to hand over its finish without waiting, while the only runtime thread
    // is held.
    guards.clear();
    busy.release();

    auto summary = h.snapshot();
    auto records = h.queued_records();
    // At least 1024 finishes fit and fewer than all 1100, and every guard is either a record or
    // still listed as active.
    EXPECT_GE(records.size(), 1024u);
    EXPECT_LT(records.size(), kGuards);
    EXPECT_EQ(records.size() + summary.tcp_streams.size(), kGuards);
    for (const auto& stream : summary.tcp_streams) {
        EXPECT_EQ(stream.outcome, TcpStreamOutcome::Active);
    }
    EXPECT_EQ(summary.status.tcp.active, summary.tcp_streams.size());
    // Only finishes that reached the collector count as completed.
    EXPECT_EQ(summary.status.tcp.completed, records.size());
}

// Finishing without waiting: on a full queue nothing is lost, the guard stays armed with its
// failure, and the waiting finish reports it once there is room.
TEST(ObservationRecorder, FinishWithoutWaitingLeavesAFullQueueToTheWaitingFinish) {
    Harness h(4096, 1);
    // One guard more than the observation queue holds, so guards[0] finds the queue full.
    const size_t others = observation::kQueueCapacity;
    std::vector<ObservationGuard> guards;
    for (size_t i = 0; i <= others; ++i) {
        guards.push_back(h.open(h.metrics(TransportProtocol::Tcp)));
    }
    h.snapshot();

    BusyRuntime busy(h.runtime());
    // Guards 1 to kQueueCapacity fill the queue; each succeeds without waiting and disarms its
    // guard.
    for (size_t i = 1; i <= others; ++i) {
        std::optional<TransportFailure> none;
        ASSERT_TRUE(guards[i].try_finish_tcp(TcpStreamOutcome::Completed, none)) << i;
        EXPECT_FALSE(guards[i].armed());
    }
    std::optional<TransportFailure> failure = refused();
    // The failure is passed by reference, and after a refused handover it is left in place so the
    // caller can retry with it.
    EXPECT_FALSE(guards[0].try_finish_tcp(TcpStreamOutcome::UpstreamConnectFailed, failure));
    EXPECT_TRUE(guards[0].armed());
    EXPECT_EQ(failure, refused());
    busy.release();

    const Uuid id = guards[0].id();
    // After release, the waiting finish sends the kept failure, and it becomes the last record.
    h.finish(std::move(guards[0]), TcpStreamOutcome::UpstreamConnectFailed, failure);
    auto summary = h.snapshot();
    EXPECT_TRUE(summary.tcp_streams.empty());
    auto records = h.queued_records();
    ASSERT_EQ(records.size(), others + 1);
    const auto& last = std::get<model::TcpStreamRecord>(records.back().value);
    EXPECT_EQ(last.stream_id, id);
    EXPECT_EQ(last.outcome, TcpStreamOutcome::UpstreamConnectFailed);
    EXPECT_EQ(last.failure, refused());
    // Only guards[0] reported a failure.
    EXPECT_EQ(summary.status.tcp.failed, 1u);
}

TEST(ObservationRecorder, FinishForUnknownIdChangesNothing) {
    Harness h;
    const auto id = Uuid::new_v4();
    // Both opens use the same id.
    auto first = h.open(h.metrics(TransportProtocol::Tcp), id);
    // A second announcement under the same id replaces the entry; its bytes are the ones
    // reported.
    auto replacement = h.metrics(TransportProtocol::Tcp);
    auto second = h.open(replacement, id);
    replacement->add_bytes_to_upstream(7);
    // Finishing the first guard reports the entry stored under the id, which now holds the
    // replacement's metrics: 7 bytes, with the first guard's Completed outcome.
    h.finish(std::move(first), TcpStreamOutcome::Completed);
    h.snapshot();
    const auto before = h.status();
    ASSERT_EQ(before.tcp.completed, 1u);

    // No entry is left under the id, so this finish adds no record and changes no counter.
    h.finish(std::move(second), TcpStreamOutcome::TransferFailed, refused());
    auto summary = h.snapshot();
    EXPECT_EQ(summary.status, before);
    EXPECT_TRUE(summary.tcp_streams.empty());
    auto records = h.queued_records();
    ASSERT_EQ(records.size(), 1u);
    ASSERT_TRUE(records[0].tcp());
    EXPECT_EQ(records[0].tcp()->bytes_to_upstream, 7u);
    EXPECT_EQ(records[0].tcp()->outcome, TcpStreamOutcome::Completed);
}

TEST(ObservationRecorder, SnapshotListsOnlyOpenTransportsAsActive) {
    Harness h;
    std::vector<std::pair<ObservationGuard, std::shared_ptr<TransportMetrics>>> open;
    for (int i = 0; i < 3; ++i) {
        auto tcp = h.metrics(TransportProtocol::Tcp);
        // Bytes counted before the announcement are included, because the snapshot reads the
        // metrics object itself.
        tcp->add_bytes_to_upstream(10 + i);
        tcp->add_bytes_to_client(20 + i);
        open.emplace_back(h.open(tcp), tcp);
    }
    auto udp = h.metrics(TransportProtocol::Udp);
    udp->add_bytes_to_upstream(29);
    auto udp_guard = h.open(udp);
    h.finish(h.open(h.metrics(TransportProtocol::Tcp)), TcpStreamOutcome::Completed);
    h.finish(h.open(h.metrics(TransportProtocol::Udp)), UdpExchangeOutcome::Completed);
    // Bytes counted after the announcement show up too.
    open[0].second->add_bytes_to_client(100);

    auto summary = h.snapshot();
    ASSERT_EQ(summary.tcp_streams.size(), 3u);
    ASSERT_EQ(summary.udp_exchanges.size(), 1u);
    // Active streams come out ordered by opening time, with the id breaking ties.
    EXPECT_TRUE(std::is_sorted(
        summary.tcp_streams.begin(), summary.tcp_streams.end(), [](const auto& a, const auto& b) {
            return std::tie(a.opened_at, a.stream_id) < std::tie(b.opened_at, b.stream_id);
        }));
    for (const auto& stream : summary.tcp_streams) {
        EXPECT_EQ(stream.outcome, TcpStreamOutcome::Active);
        EXPECT_EQ(stream.closed_at, std::nullopt);
        EXPECT_EQ(stream.failure, std::nullopt);
        auto it = std::find_if(open.begin(), open.end(),
                               [&](const auto& o) { return o.first.id() == stream.stream_id; });
        ASSERT_NE(it, open.end());
        // Compared with the live metrics, which include the 100 client bytes added after open().
        EXPECT_EQ(stream.bytes_to_upstream, it->second->bytes_to_upstream());
        EXPECT_EQ(stream.bytes_to_client, it->second->bytes_to_client());
    }
    const auto& exchange = summary.udp_exchanges[0];
    EXPECT_EQ(exchange.exchange_id, udp_guard.id());
    EXPECT_EQ(exchange.outcome, UdpExchangeOutcome::Active);
    EXPECT_EQ(exchange.completed_at, std::nullopt);
    EXPECT_EQ(exchange.request_bytes, 29u);

    auto json = model::to_json(summary);
    // An open stream serializes closed_at as null and its outcome as "active".
    EXPECT_NE(json.find("\"closed_at\":null"), std::string::npos);
    EXPECT_NE(json.find("\"outcome\":\"active\""), std::string::npos);
    EXPECT_EQ(summary.status.tcp.active, 3u);
    EXPECT_EQ(summary.status.tcp.completed, 1u);
    EXPECT_EQ(summary.status.udp.active, 1u);
    EXPECT_EQ(summary.status.udp.completed, 1u);
}

TEST(ObservationRecorder, StopGivesFinalSummaryThenRecorderIsGone) {
    Harness h;
    h.finish(h.open(h.metrics(TransportProtocol::Tcp)), TcpStreamOutcome::Completed);
    h.finish(h.open(h.metrics(TransportProtocol::Udp)), UdpExchangeOutcome::Completed);
    auto still_open = h.open(h.metrics(TransportProtocol::Tcp));

    // stop() gives a final summary in which only the still-open stream is active, and then the
    // collector ends, which lets join() succeed.
    auto summary = h.run(h.recorder().stop());
    ASSERT_TRUE(summary.has_value());
    ASSERT_EQ(summary->tcp_streams.size(), 1u);
    EXPECT_EQ(summary->tcp_streams[0].stream_id, still_open.id());
    EXPECT_TRUE(summary->udp_exchanges.empty());
    // The finished stream and still_open, each counted once on announcement.
    EXPECT_EQ(summary->status.tcp.opened, 2u);
    EXPECT_EQ(summary->status.tcp.completed, 1u);
    EXPECT_EQ(summary->status.udp.completed, 1u);
    EXPECT_TRUE(h.run(h.collector().join()).has_value());

    // Called directly instead of through h.open() because a failure is expected here.
    auto opened = h.run(h.recorder().open(Uuid::new_v4(), "database", "127.0.0.1:1",
                                          "database:5432", h.metrics(TransportProtocol::Tcp)));
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().display(), kStopped);
    // The announcement was counted before the recorder turned out to be gone.
    EXPECT_EQ(h.status().tcp.opened, 3u);
    // snapshot() and a second stop() fail with the same stopped error.
    auto snapshot = h.run(h.recorder().snapshot());
    ASSERT_FALSE(snapshot.has_value());
    EXPECT_EQ(snapshot.error().display(), kStopped);
    auto stopped = h.run(h.recorder().stop());
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().display(), kStopped);

    // Finishing after the stop loses the message without complaint.
    h.finish(std::move(still_open), TcpStreamOutcome::Completed);
    // The lost finish leaves completed at 1.
    EXPECT_EQ(h.status().tcp.completed, 1u);

    // The record reader gets what was queued, then the end.
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(h.run(h.records().receive()).has_value());
    // After the two queued records the reader sees the end, because the stopped recorder no longer
    // sends.
    EXPECT_FALSE(h.run(h.records().receive()).has_value());
}

TEST(ObservationRecorder, CollectorEndsWhenEveryHandleIsGone) {
    Harness h;
    auto guard = h.open(h.metrics(TransportProtocol::Tcp));
    h.drop_recorder();
    // The armed guard still keeps the collector alive after the recorder handle is gone.
    EXPECT_FALSE(h.collector().is_finished());
    h.finish(std::move(guard), TcpStreamOutcome::Completed);
    // Finishing the last guard ends the collector, and the record queue then gives its one record
    // followed by the end.
    EXPECT_TRUE(h.run(h.collector().join()).has_value());
    EXPECT_TRUE(h.run(h.records().receive()).has_value());
    EXPECT_FALSE(h.run(h.records().receive()).has_value());
}

// Even n opens a TCP stream that completes, and odd n a UDP exchange that fails with timed_out();
// every third n is marked impacted.
asio::awaitable<void> relay(ObservationRecorder recorder, int n) {
    const auto protocol = n % 2 == 0 ? TransportProtocol::Tcp : TransportProtocol::Udp;
    auto metrics = std::make_shared<TransportMetrics>(protocol, recorder.live());
    auto guard = co_await recorder.open(Uuid::new_v4(), "p", "127.0.0.1:1", "u:1", metrics);
    // Turns a refused announcement into an exception, which the test sees through the future's
    // get().
    if (!guard) throw std::runtime_error(guard.error().display());
    metrics->add_bytes_to_upstream(10);
    metrics->add_bytes_to_client(20);
    if (n % 3 == 0) metrics->mark_impacted();
    if (protocol == TransportProtocol::Tcp) {
        co_await std::move(*guard).finish_tcp(TcpStreamOutcome::Completed, std::nullopt);
    } else {
        co_await std::move(*guard).finish_udp(UdpExchangeOutcome::TransferFailed, timed_out());
    }
}

TEST(ObservationRecorder, ConcurrentTransportsAreAllCounted) {
    // More transports than the observation queue holds, so announcers also wait for room.
    constexpr int kTransports = 3000;
    Harness h(2 * kTransports, 4);
    std::vector<std::future<void>> done;
    for (int n = 0; n < kTransports; ++n) {
        // Each relay gets its own strand and its own copy of the recorder handle, so transports
        // run in parallel on the four threads.
        done.push_back(asio::co_spawn(asio::make_strand(h.runtime().executor()),
                                      relay(h.recorder(), n), asio::use_future));
    }
    for (auto& f : done) {
        ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
        f.get();
    }

    auto summary = h.snapshot();
    EXPECT_TRUE(summary.tcp_streams.empty());
    EXPECT_TRUE(summary.udp_exchanges.empty());
    const auto& status = summary.status;
    constexpr uint64_t kHalf = kTransports / 2;
    // Multiples of 3 among 0 to 2999: (3000 + 2) / 3 = 1000.
    constexpr uint64_t kImpacted = (kTransports + 2) / 3;
    EXPECT_EQ(status.tcp.opened, kHalf);
    EXPECT_EQ(status.udp.started, kHalf);
    EXPECT_EQ(status.tcp.completed, kHalf);
    EXPECT_EQ(status.udp.completed, kHalf);
    EXPECT_EQ(status.tcp.active + status.udp.active, 0u);
    EXPECT_EQ(status.tcp.active_impacted + status.udp.active_impacted, 0u);
    EXPECT_EQ(status.tcp.impacted + status.udp.impacted, kImpacted);
    EXPECT_EQ(status.tcp.average_bytes_to_upstream, 10u);
    // For UDP, bytes to the client are reported as response bytes, so 20 each.
    EXPECT_EQ(status.udp.average_response_bytes, 20u);
    EXPECT_EQ(status.tcp.failed, 0u);
    // Every UDP exchange reported a failure, so all 1500 count as both completed and failed.
    EXPECT_EQ(status.udp.failed, kHalf);
    EXPECT_EQ(status.dropped_records, 0u);
    // The record queue holds 6000, so all 3000 records are kept.
    EXPECT_EQ(h.queued_records().size(), static_cast<size_t>(kTransports));
}

}  // namespace
}  // namespace ostrel::engine
