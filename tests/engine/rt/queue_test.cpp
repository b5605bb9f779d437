/*
 * Tests a bounded queue that make_queue returns as a pair: a sender that can be copied and moved,
 * and a receiver. Most tests spawn coroutines on an asio io_context and step it with settle, which
 * runs only handlers that are ready now, or drain, which runs until no work is left. Between steps
 * the test inspects counters or uses the non-blocking calls. The cases cover sends waiting while
 * the queue is full, the try_send, probe and offer results, and closure when every sender or the
 * receiver is gone. They also cover arrival order of waiting senders, cancellation at two moments,
 * and multithreaded stress runs.
 */
#include "ostrel-engine/rt/queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace ostrel::engine::rt {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Returns true only for a std::system_error whose code equals asio::error::operation_aborted,
// which is how the cancellation tests expect a cancelled operation to end. A null pointer or any
// other exception type gives false.
bool is_aborted(std::exception_ptr error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const std::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

// restart is needed because a context that ran out of work stays stopped, and poll would then
// return at once. poll runs only the handlers that are ready now, so a coroutine suspended on the
// queue stays suspended and the test can check state in between.
void settle(asio::io_context& ctx) {
    ctx.restart();
    ctx.poll();
}

// run_for returns as soon as no work remains; the 10s bound turns a hang into a failed expectation
// instead of a stuck test.
void drain(asio::io_context& ctx) {
    ctx.restart();
    ctx.run_for(10s);
}

TEST(Queue, SendWaitsWhileFullAndResumesWhenTheReceiverTakesOne) {
    asio::io_context ctx;
    // Capacity 2: the coroutine enqueues 0 and 1, then suspends inside the third send, so sent is
    // 2 after the first settle.
    auto [tx, rx] = make_queue<int>(2);
    int sent = 0;
    bool done = false;
    asio::co_spawn(
        ctx,
        [&, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
            for (int i = 0; i < 4; ++i) {
                EXPECT_TRUE(co_await tx.send(i));
                ++sent;
            }
            done = true;
        },
        asio::detached);
    settle(ctx);
    EXPECT_EQ(sent, 2);

    // Taking 0 frees a slot, so the next settle completes the send of 2 and the loop then suspends
    // on the send of 3, leaving sent at 3.
    EXPECT_EQ(rx.try_receive(), 0);
    settle(ctx);
    EXPECT_EQ(sent, 3);
    // Taking 1 lets the send of 3 finish, after which the loop ends and sets done.
    EXPECT_EQ(rx.try_receive(), 1);
    settle(ctx);
    EXPECT_TRUE(done);

    EXPECT_EQ(rx.try_receive(), 2);
    EXPECT_EQ(rx.try_receive(), 3);
    // try_receive on an empty queue returns nullopt rather than waiting.
    EXPECT_EQ(rx.try_receive(), std::nullopt);
}

// A probe foretells what a try_send would do, and changes nothing.
TEST(Queue, TrySendAndProbeReportFullAndClosed) {
    // Capacity 1, so a single queued value makes the queue full.
    auto [tx, rx] = make_queue<std::string>(1);
    EXPECT_FALSE(tx.is_closed());
    EXPECT_EQ(tx.probe(), TrySend::Sent);
    // Probing twice in a row gives the same answer, so the first probe reserved nothing.
    EXPECT_EQ(tx.probe(), TrySend::Sent);
    EXPECT_EQ(tx.try_send("a"), TrySend::Sent);
    EXPECT_EQ(tx.probe(), TrySend::Full);
    EXPECT_EQ(tx.try_send("b"), TrySend::Full);
    EXPECT_EQ(rx.try_receive(), "a");
    EXPECT_EQ(tx.probe(), TrySend::Sent);
    EXPECT_EQ(tx.try_send("c"), TrySend::Sent);

    { auto gone = std::move(rx); }
    // Dropping the receiver closes the queue for senders even though "c" is still queued.
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.probe(), TrySend::Closed);
    EXPECT_EQ(tx.try_send("d"), TrySend::Closed);
}

// The value stays with the caller unless it went into the queue, and a sender already waiting
// keeps its turn.
TEST(Queue, OfferTakesTheValueOnlyWhenSent) {
    asio::io_context ctx;
    auto [tx, rx] = make_queue<std::string>(1);
    std::string value = "first";
    // On Sent the test reassigns value before using it again instead of relying on what it holds
    // afterwards.
    EXPECT_EQ(tx.offer(value), TrySend::Sent);
    value = "second";
    EXPECT_EQ(tx.offer(value), TrySend::Full);
    EXPECT_EQ(value, "second");

    bool waiter_sent = false;
    asio::co_spawn(
        ctx,
        [&, waiter = tx]() mutable -> asio::awaitable<void> {
            waiter_sent = co_await waiter.send("waiting");
        },
        asio::detached);
    // The waiter suspends, because the only slot holds "first".
    settle(ctx);
    EXPECT_EQ(rx.try_receive(), "first");
    // The freed slot is the waiting sender's.
    EXPECT_EQ(tx.offer(value), TrySend::Full);
    // The waiting send now completes into the slot the offer was refused.
    settle(ctx);
    EXPECT_TRUE(waiter_sent);
    EXPECT_EQ(rx.try_receive(), "waiting");
    // The queue is empty and no sender waits, so the offer goes in this time.
    EXPECT_EQ(tx.offer(value), TrySend::Sent);
    EXPECT_EQ(rx.try_receive(), "second");

    { auto gone = std::move(rx); }
    value = "late";
    EXPECT_EQ(tx.offer(value), TrySend::Closed);
    EXPECT_EQ(value, "late");
}

// The capacity only bounds the queue; nothing proportional to it is allocated.
TEST(Queue, HugeCapacityIsALimitNotAReservation) {
    // 2^63 slots; if the capacity were reserved up front this could not be allocated, yet 1000
    // sends succeed.
    auto [tx, rx] = make_queue<int>(size_t{1} << 63);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(tx.try_send(i), TrySend::Sent);
    EXPECT_EQ(rx.try_receive(), 0);
}

// The expected death comes from an assertion, so under NDEBUG there is nothing to observe.
TEST(QueueDeathTest, ZeroCapacityIsRefused) {
#ifdef NDEBUG
    GTEST_SKIP() << "assertions are compiled out";
#else
    // The threadsafe style runs the death statement in a freshly started child process instead of
    // forking the current one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The regex matches the assertion message that make_queue(0) reports.
    EXPECT_DEATH(make_queue<int>(0), "room for at least one value");
#endif
}

TEST(Queue, QueuedValuesOutliveTheSendersThenNone) {
    asio::io_context ctx;
    auto [tx, rx] = make_queue<int>(8);
    {
        // The original, a copy and a moved-to handle all send into the same queue; all three are
        // destroyed at the end of the block, leaving 3 values and no sender.
        auto copy = tx;
        EXPECT_EQ(tx.try_send(1), TrySend::Sent);
        EXPECT_EQ(copy.try_send(2), TrySend::Sent);
        auto moved = std::move(tx);
        EXPECT_EQ(moved.try_send(3), TrySend::Sent);
    }
    std::vector<std::optional<int>> received;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            // Five receives: the three values in send order, then nullopt twice, so once the queue
            // is closed and empty a receive returns at once instead of waiting.
            for (int i = 0; i < 5; ++i) received.push_back(co_await rx.receive());
        },
        asio::detached);
    drain(ctx);
    EXPECT_EQ(received, (std::vector<std::optional<int>>{1, 2, 3, std::nullopt, std::nullopt}));
}

TEST(Queue, LastSenderGoneWakesAWaitingReceiver) {
    asio::io_context ctx;
    auto [tx, rx] = make_queue<int>(4);
    auto copy = tx;
    bool finished = false;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            EXPECT_EQ(co_await rx.receive(), 5);
            EXPECT_EQ(co_await rx.receive(), std::nullopt);
            finished = true;
        },
        asio::detached);
    // The receiver suspends on the empty queue.
    settle(ctx);
    EXPECT_EQ(copy.try_send(5), TrySend::Sent);
    // The receiver takes 5 and suspends again on its second receive.
    settle(ctx);
    { auto gone = std::move(tx); }
    settle(ctx);
    EXPECT_FALSE(finished);  // one sender is still there
    { auto gone = std::move(copy); }
    settle(ctx);
    // Dropping the last sender resumes the waiting receiver with nullopt.
    EXPECT_TRUE(finished);
}

TEST(Queue, ReceiverGoneFailsWaitingAndLaterSends) {
    asio::io_context ctx;
    // shared_ptr values let the test observe, through the weak_ptr, when a queued value is
    // destroyed.
    auto [tx, rx] = make_queue<std::shared_ptr<int>>(1);
    auto value = std::make_shared<int>(7);
    std::weak_ptr<int> watch = value;
    ASSERT_EQ(tx.try_send(std::move(value)), TrySend::Sent);

    std::vector<bool> results;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            // The single slot already holds 7, so this first send suspends.
            results.push_back(co_await tx.send(std::make_shared<int>(8)));
            results.push_back(co_await tx.send(std::make_shared<int>(9)));
        },
        asio::detached);
    settle(ctx);
    EXPECT_TRUE(results.empty());

    { auto gone = std::move(rx); }
    EXPECT_TRUE(watch.expired());  // queued values go with the receiver
    drain(ctx);
    // Both sends report false: the waiting one is woken with failure, and the later one fails once
    // the receiver is gone.
    EXPECT_EQ(results, (std::vector<bool>{false, false}));
}

TEST(Queue, WaitingSendersAreServedInArrivalOrder) {
    asio::io_context ctx;
    auto [tx, rx] = make_queue<int>(1);
    // Fills the single slot, so every later send has to wait.
    ASSERT_EQ(tx.try_send(0), TrySend::Sent);
    for (int i = 1; i <= 4; ++i) {
        asio::co_spawn(
            ctx, [&, i]() -> asio::awaitable<void> { co_await tx.send(i); }, asio::detached);
        // Settling after each spawn lets each sender suspend before the next is created, which
        // fixes the arrival order 1, 2, 3, 4.
        settle(ctx);
    }
    // A sender arriving while others wait does not overtake them.
    EXPECT_EQ(tx.try_send(99), TrySend::Full);

    std::vector<int> received;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            // Dereferencing is valid here because five values exist and every sender stays alive
            // until its send completes.
            for (int i = 0; i < 5; ++i) received.push_back(*co_await rx.receive());
        },
        asio::detached);
    drain(ctx);
    // The value that was already queued comes first, then the waiting senders in the order they
    // arrived.
    EXPECT_EQ(received, (std::vector<int>{0, 1, 2, 3, 4}));
}

// Cancellation either while the operation waits or after it was woken but before it resumed.
struct CancelCase {
    const char* name;
    bool after_wake;
};
// after_wake false cancels a receive or send that is still suspended; true cancels it after the
// queue has woken it but before it has resumed.
const CancelCase kCancelCases[] = {{"while waiting", false}, {"after wake-up", true}};

TEST(Queue, CancelledReceiveTakesNothing) {
    for (const auto& c : kCancelCases) {
        SCOPED_TRACE(c.name);
        asio::io_context ctx;
        auto [tx, rx] = make_queue<int>(4);
        asio::cancellation_signal signal;
        std::exception_ptr error;
        bool done = false;
        std::optional<int> got;
        // Binding the completion handler to the signal's slot makes emit reach the queue operation
        // awaited inside the coroutine.
        asio::co_spawn(
            ctx, [&]() -> asio::awaitable<void> { got = co_await rx.receive(); },
            asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                done = true;
                error = e;
            }));
        settle(ctx);
        // try_send wakes the suspended receive and hands it 7, and the cancellation is emitted
        // before the context runs its resumption.
        if (c.after_wake) {
            ASSERT_EQ(tx.try_send(7), TrySend::Sent);
            signal.emit(asio::cancellation_type::terminal);
        } else {
            // Here the receive is aborted first, so 7 arrives with no receiver waiting.
            signal.emit(asio::cancellation_type::terminal);
            settle(ctx);
            ASSERT_EQ(tx.try_send(7), TrySend::Sent);
        }
        drain(ctx);
        EXPECT_TRUE(done);
        EXPECT_TRUE(is_aborted(error));
        EXPECT_EQ(got, std::nullopt);
        // In both orders 7 is still queued, so the cancelled receive did not consume it.
        EXPECT_EQ(rx.try_receive(), 7);
    }
}

TEST(Queue, ReceiveLosingARaceLeavesTheValueQueued) {
    asio::io_context ctx;
    auto [tx, rx] = make_queue<int>(4);
    std::optional<int> later;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(ctx, 10ms);
            // The || operator awaits both operations and cancels the one that does not finish
            // first; with an empty queue the 10ms timer wins (index 1) and the receive is
            // cancelled.
            auto first = co_await (rx.receive() || timer.async_wait(asio::use_awaitable));
            EXPECT_EQ(first.index(), 1u);
            EXPECT_EQ(tx.try_send(3), TrySend::Sent);
            // The value sent after the cancelled receive reaches this new receive.
            later = co_await rx.receive();
        },
        asio::detached);
    drain(ctx);
    EXPECT_EQ(later, 3);
}

// A cancelled sender's value is not enqueued, and a slot freed for it goes to the next sender.
TEST(Queue, CancelledSendWithdrawsTheValue) {
    for (const auto& c : kCancelCases) {
        SCOPED_TRACE(c.name);
        asio::io_context ctx;
        auto [tx, rx] = make_queue<int>(1);
        ASSERT_EQ(tx.try_send(1), TrySend::Sent);
        asio::cancellation_signal signal;
        std::exception_ptr error;
        bool cancelled_done = false;
        std::optional<bool> next_result;
        asio::co_spawn(
            ctx, [&]() -> asio::awaitable<void> { co_await tx.send(2); },
            asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                cancelled_done = true;
                error = e;
            }));
        settle(ctx);
        asio::co_spawn(
            ctx, [&]() -> asio::awaitable<void> { next_result = co_await tx.send(3); },
            asio::detached);
        settle(ctx);

        // Receiving 1 frees the slot for the send of 2, which is then cancelled before it resumes.
        if (c.after_wake) {
            EXPECT_EQ(rx.try_receive(), 1);  // frees a slot for the first waiting sender
            signal.emit(asio::cancellation_type::terminal);
        } else {
            signal.emit(asio::cancellation_type::terminal);
            settle(ctx);
            EXPECT_EQ(rx.try_receive(), 1);
        }
        drain(ctx);
        EXPECT_TRUE(cancelled_done);
        EXPECT_TRUE(is_aborted(error));
        // The send of 3 still succeeds in both orders, so a slot freed for the cancelled sender
        // passes on to the next one.
        EXPECT_EQ(next_result, true);
        // Only 3 arrives; the cancelled 2 was never enqueued.
        EXPECT_EQ(rx.try_receive(), 3);
        EXPECT_EQ(rx.try_receive(), std::nullopt);
        EXPECT_EQ(tx.try_send(4), TrySend::Sent);  // no slot stayed reserved
    }
}

TEST(Queue, ManyProducersOnManyThreadsDeliverEveryItemOnce) {
    constexpr int kProducers = 8;
    // 8 × 12,500 = 100,000 items through 64 slots, so producers wait often.
    constexpr int kPerProducer = 12'500;  // 100k in all
    asio::io_context ctx;
    auto [tx, rx] = make_queue<std::pair<int, int>>(64);

    std::vector<int> next_expected(kProducers, 0);
    int received = 0;
    bool out_of_order = false;
    bool ended = false;
    // Every coroutine gets its own strand over ctx, which four threads run, so producers really
    // run concurrently with one another and with the receiver.
    asio::co_spawn(
        asio::make_strand(ctx),
        [&]() -> asio::awaitable<void> {
            while (auto item = co_await rx.receive()) {
                auto [producer, seq] = *item;
                // Items from one producer must arrive in the order it sent them; items from
                // different producers may interleave freely.
                if (next_expected[producer] != seq) out_of_order = true;
                next_expected[producer] = seq + 1;
                ++received;
            }
            ended = true;
        },
        asio::detached);
    for (int p = 0; p < kProducers; ++p) {
        asio::co_spawn(
            asio::make_strand(ctx),
            [p, sender = tx]() mutable -> asio::awaitable<void> {
                for (int i = 0; i < kPerProducer; ++i) {
                    // Mix the waiting and the never-waiting paths.
                    if (i % 3 == 0 && sender.try_send({p, i}) == TrySend::Sent) continue;
                    // A false send means the receiver is gone, so the producer stops.
                    if (!co_await sender.send({p, i})) co_return;
                }
            },
            asio::detached);
    }
    { auto gone = std::move(tx); }

    std::vector<std::thread> threads;
    // The test's own tx was dropped, so the receive loop ends once every producer's copy is
    // destroyed; run_for bounds the whole run to 60s.
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { ctx.run_for(60s); });
    for (auto& thread : threads) thread.join();

    EXPECT_TRUE(ended);
    EXPECT_FALSE(out_of_order);
    EXPECT_EQ(received, kProducers * kPerProducer);
    EXPECT_EQ(next_expected, std::vector<int>(kProducers, kPerProducer));
}

// Senders and the receiver both give up after short, varying times, so cancellations land
// before, during and after wake-ups. Exactly the values whose send reported true arrive.
TEST(Queue, SendersAndReceiverGivingUpLoseAndDuplicateNothing) {
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 2'000;
    asio::io_context ctx;
    auto [tx, rx] = make_queue<int>(4);

    std::vector<std::vector<int>> accepted(kProducers);
    std::vector<int> received;
    asio::co_spawn(
        asio::make_strand(ctx),
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            for (int r = 0;; ++r) {
                // Receive timeouts cycle through 0 to 39 microseconds, so some expire before a
                // value arrives and some race a wake-up.
                timer.expires_after(std::chrono::microseconds(r % 40));
                auto result = co_await (rx.receive() || timer.async_wait(asio::use_awaitable));
                // The timer won and the receive was cancelled; the loop tries again.
                if (result.index() == 1) continue;
                auto& item = std::get<0>(result);
                // nullopt means every sender is gone and the queue is empty.
                if (!item) break;
                received.push_back(*item);
            }
        },
        asio::detached);
    for (int p = 0; p < kProducers; ++p) {
        asio::co_spawn(
            asio::make_strand(ctx),
            [&, p, sender = tx]() mutable -> asio::awaitable<void> {
                asio::steady_timer timer(co_await asio::this_coro::executor);
                for (int i = 0; i < kPerProducer; ++i) {
                    int value = p * kPerProducer + i;
                    // (i * 7 + p) % 30 gives each producer a different sequence of 0 to 29
                    // microsecond timeouts.
                    timer.expires_after(std::chrono::microseconds((i * 7 + p) % 30));
                    auto result =
                        co_await (sender.send(value) || timer.async_wait(asio::use_awaitable));
                    // Only sends that won the race and reported true are recorded; a send cut off
                    // by the timer must not have enqueued its value.
                    if (result.index() == 0 && std::get<0>(result)) {
                        accepted[p].push_back(value);
                    }
                }
            },
            asio::detached);
    }
    { auto gone = std::move(tx); }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { ctx.run_for(60s); });
    for (auto& thread : threads) thread.join();

    std::vector<int> expected;
    for (const auto& values : accepted)
        expected.insert(expected.end(), values.begin(), values.end());
    std::sort(expected.begin(), expected.end());
    std::sort(received.begin(), received.end());
    EXPECT_FALSE(expected.empty());
    // Timing dependent: at least one send must have been cut off by its timer, so both paths were
    // exercised.
    EXPECT_LT(expected.size(), size_t{kProducers * kPerProducer});  // some sends gave up
    // After sorting, the two multisets must match exactly, so no value was lost or delivered
    // twice.
    EXPECT_EQ(received, expected);
}

}  // namespace
}  // namespace ostrel::engine::rt
