#include "ostrel-engine/proxy/running.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>

namespace ostrel::engine {
namespace {

// A connection or exchange reduced to what the table needs: it runs until stopped, or fails at
// once with `failure`.
struct Item {
    explicit Item(rt::Executor executor, std::optional<EngineError> fails_with = std::nullopt)
        : strand(std::move(executor)), failure(std::move(fails_with)), stopped_timer(strand) {}
    void stop() {
        stopped = true;
        stopped_timer.cancel();
    }

    rt::Executor strand;
    std::optional<EngineError> failure;
    bool stopped = false;
    asio::steady_timer stopped_timer;
};

asio::awaitable<ProxyResult> run_item(std::shared_ptr<Item> item) {
    if (item->failure) co_return std::unexpected(*item->failure);
    if (!item->stopped) {
        item->stopped_timer.expires_after(std::chrono::seconds(30));
        co_await item->stopped_timer.async_wait(rt::use_tuple);
    }
    co_return ProxyResult{};
}

// Runs the table's wind-down on `io` and returns its result.
ProxyResult wind_down(asio::io_context& io, RunningTable<Item>& table) {
    std::future<ProxyResult> ended =
        asio::co_spawn(io, table.wind_down(), asio::use_future);
    io.run_for(std::chrono::seconds(10));
    EXPECT_EQ(ended.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    return ended.get();
}

// Items a loop starts after the stop came (it was still taking what had arrived) are stopped
// too; otherwise the drain would wait out their own limits.
TEST(RunningTable, StopsItemsStartedAfterTheStop) {
    asio::io_context io;
    auto table = std::make_shared<RunningTable<Item>>(io.get_executor(),
                                                      std::make_shared<FirstFailure>(), "item");
    auto before = std::make_shared<Item>(io.get_executor());
    table->start(before, run_item);
    table->stop_all();
    auto after = std::make_shared<Item>(io.get_executor());
    table->start(after, run_item);

    EXPECT_TRUE(wind_down(io, *table).has_value());
    EXPECT_TRUE(before->stopped);
    EXPECT_TRUE(after->stopped);
}

// The first failure of an item is the proxy's: the drain ends at once, and every item still
// running is stopped.
TEST(RunningTable, FirstFailureEndsTheDrainAndStopsTheRest) {
    asio::io_context io;
    auto failure = std::make_shared<FirstFailure>();
    auto table = std::make_shared<RunningTable<Item>>(io.get_executor(), failure, "item");
    auto running = std::make_shared<Item>(io.get_executor());
    table->start(running, run_item);
    const EngineError first(EngineError::ProxyTask{"first"});
    table->start(std::make_shared<Item>(io.get_executor(), first), run_item);
    table->start(
        std::make_shared<Item>(io.get_executor(), EngineError(EngineError::ProxyTask{"second"})),
        run_item);

    ProxyResult result = wind_down(io, *table);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), first.display());
    EXPECT_TRUE(failure->failed());
    EXPECT_TRUE(running->stopped);
}

}  // namespace
}  // namespace ostrel::engine
