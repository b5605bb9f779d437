#pragma once

// One timer for the limits of all of a proxy's connections or exchanges: every limit has the
// same length, so they run out in the order they were set, and only the earliest needs a
// timer. The queue is threaded through the items themselves, so an item that leaves it early
// (its upstream answered) frees its place at once and holds nothing back.

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "ostrel-engine/rt/asio.hpp"

namespace ostrel::engine {

// An item's place in a DeadlineQueue, guarded by the queue's lock.
template <typename Item>
struct DeadlineHook {
    Item* prev = nullptr;
    Item* next = nullptr;
    bool queued = false;
    std::chrono::steady_clock::time_point deadline;
};

// `Item` derives from std::enable_shared_from_this, and has a `DeadlineHook<Item> deadline_hook`,
// an executor `strand` it is touched on, and `void deadline_passed()`, which runs on that strand
// once its limit ran out before it left the queue. A limit that runs out just as the item
// leaves may still reach it: deadline_passed() checks that the wait is still on.
template <typename Item>
class DeadlineQueue : public std::enable_shared_from_this<DeadlineQueue<Item>> {
  public:
    DeadlineQueue(const rt::Executor& executor, std::chrono::steady_clock::duration limit)
        : limit_(limit), timer_(executor) {}

    // From the item's strand: its limit starts now.
    void add(Item& item) {
        std::lock_guard lock(mutex_);
        DeadlineHook<Item>& hook = item.deadline_hook;
        if (hook.queued) unlink(item);
        hook.deadline = std::chrono::steady_clock::now() + limit_;
        hook.prev = tail_;
        hook.next = nullptr;
        hook.queued = true;
        (tail_ ? tail_->deadline_hook.next : head_) = &item;
        tail_ = &item;
        arm();
    }

    // From the item's strand, and from its destructor: the limit no longer matters.
    void remove(Item& item) {
        std::lock_guard lock(mutex_);
        if (item.deadline_hook.queued) unlink(item);
        // An armed timer may now fire early, for a deadline already gone; it then re-arms.
    }

  private:
    void unlink(Item& item) {
        DeadlineHook<Item>& hook = item.deadline_hook;
        (hook.prev ? hook.prev->deadline_hook.next : head_) = hook.next;
        (hook.next ? hook.next->deadline_hook.prev : tail_) = hook.prev;
        hook.prev = hook.next = nullptr;
        hook.queued = false;
    }

    // Under the lock.
    void arm() {
        if (armed_ || head_ == nullptr) return;
        armed_ = true;
        timer_.expires_at(head_->deadline_hook.deadline);
        timer_.async_wait([weak = this->weak_from_this()](std::error_code) {
            if (auto self = weak.lock()) self->expire();
        });
    }

    void expire() {
        std::vector<std::shared_ptr<Item>> due;
        {
            std::lock_guard lock(mutex_);
            armed_ = false;
            const auto now = std::chrono::steady_clock::now();
            while (head_ != nullptr && head_->deadline_hook.deadline <= now) {
                Item& item = *head_;
                unlink(item);
                // An item already being destroyed is past its wait; its destructor waits for
                // this lock to remove itself, and finds it gone.
                if (auto alive = item.weak_from_this().lock()) due.push_back(std::move(alive));
            }
            arm();
        }
        for (auto& alive : due) {
            rt::Executor strand = alive->strand;
            asio::post(strand, [alive = std::move(alive)] { alive->deadline_passed(); });
        }
    }

    const std::chrono::steady_clock::duration limit_;
    std::mutex mutex_;  // guards what follows, the timer included
    asio::steady_timer timer_;
    Item* head_ = nullptr;
    Item* tail_ = nullptr;
    bool armed_ = false;
};

}  // namespace ostrel::engine
