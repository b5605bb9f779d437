#pragma once

// What a proxy's loops share with the connections or exchanges they start: the table of those
// still running, through which a stop or a wake-up reaches each one on its own strand and the
// loop drains at shutdown, and the proxy's first failure, which ends every loop.

#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "ostrel-engine/error.hpp"
#include "ostrel-engine/rt/asio.hpp"
#include "ostrel-engine/rt/cancellation.hpp"
#include "ostrel-engine/rt/task.hpp"

namespace ostrel::engine {

using ProxyResult = std::expected<void, EngineError>;

// The first failure of a proxy's loops or of anything they started; later ones are dropped.
class FirstFailure {
  public:
    // From any thread. The first call wins; `raised()` is cancelled once it has.
    void set(EngineError error) {
        {
            std::lock_guard lock(mutex_);
            if (error_) return;
            error_ = std::move(error);
        }
        raised_.cancel();
    }

    bool failed() const { return raised_.is_cancelled(); }
    const rt::CancellationToken& raised() const { return raised_; }

    std::optional<EngineError> get() const {
        std::lock_guard lock(mutex_);
        return error_;
    }

  private:
    mutable std::mutex mutex_;  // guards error_
    std::optional<EngineError> error_;
    rt::CancellationToken raised_;
};

// The connections or exchanges a loop started and that have not ended. `Item` has an executor
// `strand` it is touched on, and `void stop()`, which ends whatever it waits for.
//
// Items end on their own strands and leave the table there, under its mutex, with no hand-over
// to the loop's strand unless they failed or the loop drains.
template <typename Item>
class RunningTable : public std::enable_shared_from_this<RunningTable<Item>> {
  public:
    // `owner` is the strand of the loop that drains the table; an item that crashes fails the
    // proxy as `what` (as in "tcp connection of db").
    RunningTable(rt::Executor owner, std::shared_ptr<FirstFailure> failure, std::string what)
        : owner_(std::move(owner)),
          wake_(owner_),
          failure_(std::move(failure)),
          what_(std::move(what)) {}

    FirstFailure& failure() const { return *failure_; }

    // Adds `item` and spawns `run(item)` on its strand. An item started after stop_all() is
    // stopped too: a loop may still be taking what arrived as the stop came.
    template <typename Run>
    void start(std::shared_ptr<Item> item, Run run) {
        uint64_t key = 0;
        bool stopped = false;
        {
            std::lock_guard lock(mutex_);
            key = next_key_++;
            items_.emplace(key, item);
            stopped = stopped_;
        }
        rt::Executor strand = item->strand;
        if (stopped) asio::post(strand, [item] { item->stop(); });
        asio::co_spawn(strand, run(std::move(item)),
                       [self = this->shared_from_this(), key](std::exception_ptr crash,
                                                              const ProxyResult& result) {
                           self->finished(key, crash, result);
                       });
    }

    // Runs `action(item)` on each item's strand, for every item in the table now.
    template <typename Action>
    void each(Action action) {
        std::lock_guard lock(mutex_);
        for (auto& [key, item] : items_) {
            asio::post(item->strand, [item, action] { action(item); });
        }
    }

    // Stops every item, and every item started from now on.
    void stop_all() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        for (auto& [key, item] : items_) {
            asio::post(item->strand, [item] { item->stop(); });
        }
    }

    // On the owner's strand: waits until every item has ended, or the proxy failed. From here
    // on every item that ends wakes the owner.
    asio::awaitable<void> drain() {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                draining_ = true;
                if (items_.empty()) co_return;
            }
            if (failure_->failed()) co_return;
            wake_.expires_at(asio::steady_timer::time_point::max());
            co_await wake_.async_wait(rt::use_tuple);
        }
    }

    // On the owner's strand, once the loop takes no new items: drain(), then the proxy's
    // result. After a failure every item still running is stopped.
    asio::awaitable<ProxyResult> wind_down() {
        co_await drain();
        if (auto error = failure_->get()) {
            stop_all();
            co_return std::unexpected(std::move(*error));
        }
        co_return ProxyResult{};
    }

    // On the owner's strand: ends a wait in drain(), which then looks again.
    void wake() { wake_.cancel(); }

  private:
    // On the item's strand.
    void finished(uint64_t key, std::exception_ptr crash, const ProxyResult& result) {
        std::shared_ptr<Item> ended;
        bool draining = false;
        {
            std::lock_guard lock(mutex_);
            if (auto it = items_.find(key); it != items_.end()) {
                ended = std::move(it->second);
                items_.erase(it);
            }
            draining = draining_;
        }
        ended.reset();
        if (crash) {
            failure_->set(EngineError(EngineError::ProxyTask{
                rt::TaskFailure{rt::TaskFailure::Kind::Crashed, what_,
                                rt::detail::describe_exception(crash)}
                    .text()}));
        } else if (!result) {
            failure_->set(result.error());
        }
        if (draining) {
            asio::post(owner_, [self = this->shared_from_this()] { self->wake(); });
        }
    }

    rt::Executor owner_;
    asio::steady_timer wake_;  // on the owner's strand
    std::shared_ptr<FirstFailure> failure_;
    const std::string what_;

    std::mutex mutex_;  // guards what follows
    std::unordered_map<uint64_t, std::shared_ptr<Item>> items_;
    uint64_t next_key_ = 0;
    bool draining_ = false;
    bool stopped_ = false;
};

// Runs `then(owner)` on `strand` once `token` is cancelled, if `owner` still lives. The token's
// callback runs under its lock on the cancelling thread: it only posts.
template <typename Owner, typename Then>
rt::CancellationToken::Registration run_when_cancelled(const rt::CancellationToken& token,
                                                       std::weak_ptr<Owner> owner,
                                                       rt::Executor strand, Then then) {
    return token.on_cancel([owner = std::move(owner), strand = std::move(strand), then] {
        asio::post(strand, [owner, then] {
            if (auto alive = owner.lock()) then(*alive);
        });
    });
}

// Waits for a proxy's task: its own result, or ProxyTask when it crashed or was aborted.
template <typename Result>
asio::awaitable<Result> join_proxy_task(rt::Task<Result>& task) {
    auto result = co_await task.join();
    if (!result) {
        co_return std::unexpected(EngineError(EngineError::ProxyTask{result.error().text()}));
    }
    co_return std::move(*result);
}

}  // namespace ostrel::engine
