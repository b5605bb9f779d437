#include "ostrel-engine/rt/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ostrel-engine/rt/swappable.hpp"

namespace ostrel::engine::rt {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 10s;

TEST(Runtime, DefaultsToOneThreadPerProcessor) {
    Runtime runtime;
    EXPECT_EQ(runtime.threads(), std::max(1u, std::thread::hardware_concurrency()));
    EXPECT_EQ(runtime.executors().size(), runtime.threads());
    Runtime explicit_size(3);
    EXPECT_EQ(explicit_size.threads(), 3u);
}

// Four handlers, one per executor, that can only finish together prove four threads run at
// once, one per context.
TEST(Runtime, RunsEachContextOnAThreadOfItsOwn) {
    constexpr int kThreads = 4;
    Runtime runtime(kThreads);
    const std::vector<Executor> executors = runtime.executors();
    ASSERT_EQ(executors.size(), static_cast<size_t>(kThreads));
    EXPECT_EQ(executors.front(), Executor(runtime.executor()));
    std::latch all_running(kThreads);
    std::mutex mutex;
    std::set<std::thread::id> seen;
    std::vector<std::future<bool>> done;
    for (const Executor& executor : executors) {
        auto finished = std::make_shared<std::promise<bool>>();
        done.push_back(finished->get_future());
        asio::post(executor, [&, finished] {
            {
                std::lock_guard lock(mutex);
                seen.insert(std::this_thread::get_id());
            }
            all_running.count_down();
            const auto deadline = std::chrono::steady_clock::now() + kLimit;
            while (!all_running.try_wait() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(1ms);
            }
            finished->set_value(all_running.try_wait());
        });
    }
    for (auto& f : done) {
        EXPECT_TRUE(f.get());
    }
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads));
    EXPECT_EQ(seen.count(std::this_thread::get_id()), 0u);
}

// What one context runs never overlaps, whoever posts it: the guarantee that lets a connection
// live on a context without a strand.
TEST(Runtime, AContextRunsOneHandlerAtATime) {
    Runtime runtime(2);
    const Executor target = runtime.executors().back();
    constexpr int kPosters = 4;
    constexpr int kEach = 500;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> ran{0};
    std::promise<void> all_ran;
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                asio::post(target, [&] {
                    if (inside.fetch_add(1) != 0) overlapped = true;
                    std::this_thread::yield();
                    inside.fetch_sub(1);
                    if (ran.fetch_add(1) + 1 == kPosters * kEach) all_ran.set_value();
                });
            }
        });
    }
    for (auto& poster : posters) poster.join();
    ASSERT_EQ(all_ran.get_future().wait_for(kLimit), std::future_status::ready);
    EXPECT_FALSE(overlapped);
}

TEST(Runtime, HandlerThatThrowsDoesNotStopTheThread) {
    Runtime runtime(1);
    asio::post(runtime.executor(), [] { throw std::runtime_error("escaped"); });
    std::promise<void> ran;
    asio::post(runtime.executor(), [&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(kLimit), std::future_status::ready);
}

// Destruction must not wait for pending work: long timers and coroutines suspended on them are
// abandoned on every context, and their state is freed (LeakSanitizer checks the latter). The
// second context's coroutine holds a timer of the first one, as a connection holds objects of
// the engine's context: whichever context is torn down first, that timer must still be there.
TEST(Runtime, DestroysPromptlyWithPendingWork) {
    auto held = std::make_shared<int>(7);
    const auto started = std::chrono::steady_clock::now();
    {
        Runtime runtime(2);
        const std::vector<Executor> executors = runtime.executors();
        std::vector<std::promise<void>> suspended(executors.size());
        for (size_t i = 0; i < executors.size(); ++i) {
            asio::co_spawn(
                executors[i],
                [held, &suspended, i, first = executors.front()]() -> asio::awaitable<void> {
                    asio::steady_timer own(co_await asio::this_coro::executor, 1h);
                    asio::steady_timer foreign(first, 1h);
                    suspended[i].set_value();
                    co_await own.async_wait(asio::use_awaitable);
                },
                asio::detached);
        }
        for (auto& each : suspended) {
            ASSERT_EQ(each.get_future().wait_for(kLimit), std::future_status::ready);
        }
        EXPECT_EQ(held.use_count(), 3);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(held.use_count(), 1);
}

TEST(Runtime, ProcessRuntimeIsOneInstanceFromEveryThread) {
    std::vector<Runtime*> seen(8);
    std::vector<std::thread> threads;
    for (auto& slot : seen) {
        threads.emplace_back([&slot] { slot = &Runtime::process(); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (auto* runtime : seen) {
        EXPECT_EQ(runtime, &Runtime::process());
    }
    std::promise<void> ran;
    asio::post(Runtime::process().executor(), [&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(kLimit), std::future_status::ready);
}

// A context that one thread runs is its own strand. Elsewhere a strand over the context's own
// executor is stored inside the type-erased executor; one over a type-erased executor would be a
// heap copy per operation. Either way it serialises its work, here on a context two threads run.
TEST(Runtime, StrandsWrapTheContextExecutorWhereTheyCan) {
    Runtime runtime(2);
    for (const Executor& serial : runtime.executors()) {
        const Executor same = make_strand(serial);
        EXPECT_TRUE(same == serial);
    }

    asio::io_context shared(2);
    std::vector<std::jthread> threads;
    // Stops the context before the threads are joined, however the test ends.
    struct StopOnExit {
        asio::io_context& context;
        ~StopOnExit() { context.stop(); }
    } stop_on_exit{shared};
    auto work = asio::make_work_guard(shared);
    for (int i = 0; i < 2; ++i) threads.emplace_back([&shared] { shared.run(); });
    const Executor plain = shared.get_executor();
    const Executor strand = make_strand(plain);
    EXPECT_NE(strand.target<asio::strand<asio::io_context::executor_type>>(), nullptr);
    const Executor nested = make_strand(strand);
    EXPECT_NE(nested.target<asio::strand<Executor>>(), nullptr);

    constexpr int kHandlers = 2000;
    // Shared with the handlers, so the last one may still be inside `set_value` when the wait
    // returns.
    struct Count {
        std::atomic<int> inside{0};
        std::atomic<bool> overlapped{false};
        std::atomic<int> finished{0};
        std::promise<void> all_done;
    };
    for (const Executor& ex : {strand, nested}) {
        auto count = std::make_shared<Count>();
        auto done = count->all_done.get_future();
        for (int i = 0; i < kHandlers; ++i) {
            asio::post(ex, [count] {
                if (count->inside.fetch_add(1) != 0) count->overlapped = true;
                std::this_thread::yield();
                count->inside.fetch_sub(1);
                if (count->finished.fetch_add(1) + 1 == kHandlers) count->all_done.set_value();
            });
        }
        ASSERT_EQ(done.wait_for(kLimit), std::future_status::ready);
        EXPECT_FALSE(count->overlapped);
    }
}

// Writers exchange distinct values while readers load: every value ever stored comes back
// exactly once (from an exchange or the final load), and readers only see stored values.
TEST(Swappable, ExchangeAndLoadFromSeveralThreads) {
    constexpr int kWriters = 4;
    constexpr int kPerWriter = 2000;
    Swappable<int> current(std::make_shared<const int>(-1));
    std::atomic<bool> writing{true};
    std::atomic<int> bad_reads{0};
    std::vector<std::vector<int>> returned(kWriters);
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            while (writing.load()) {
                auto value = current.load();
                if (!value || *value < -1 || *value >= kWriters * kPerWriter) {
                    bad_reads.fetch_add(1);
                }
            }
        });
    }
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < kPerWriter; ++i) {
                auto old = current.exchange(std::make_shared<const int>(w * kPerWriter + i));
                returned[w].push_back(*old);
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    writing.store(false);
    for (auto& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(bad_reads.load(), 0);

    std::vector<int> all{*current.load()};
    for (const auto& values : returned) {
        all.insert(all.end(), values.begin(), values.end());
    }
    std::sort(all.begin(), all.end());
    std::vector<int> expected;
    for (int v = -1; v < kWriters * kPerWriter; ++v) {
        expected.push_back(v);
    }
    EXPECT_EQ(all, expected);
}

TEST(Swappable, ReaderKeepsOldValueAlive) {
    Swappable<int> current(std::make_shared<const int>(1));
    auto before = current.load();
    auto replaced = current.exchange(std::make_shared<const int>(2));
    EXPECT_EQ(replaced, before);
    replaced.reset();
    EXPECT_EQ(*before, 1);
    EXPECT_EQ(before.use_count(), 1);
    EXPECT_EQ(*current.load(), 2);
}

}  // namespace
}  // namespace ostrel::engine::rt
