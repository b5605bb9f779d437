/*
 * Delivers each message from any number of senders to every receiver subscribed when it was sent.
 * All handles share one State under one mutex. Messages carry sequence numbers in a bounded ring,
 * and each receiver keeps its own next number. A full ring drops its oldest message instead of
 * waiting for slow receivers, which then read Lagged. receive waits on the shared waiter list,
 * which publish and the last sender's departure wake.
 */
#pragma once

#include <cassert>
#include <deque>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include "ostrel-engine/rt/waiters.hpp"

namespace ostrel::engine::rt {

// Messages carry consecutive sequence numbers; the ring holds [first, first + ring.size()).
template <typename T>
struct BroadcastSender<T>::State {
    explicit State(size_t capacity) : capacity(capacity) {}

    uint64_t end() const { return first + ring.size(); }

    // Returns the receiver count at that moment, or 0 when the value was dropped for lack of
    // receivers. The evicted message and the woken waiters are dealt with after the lock is
    // released.
    size_t publish(T value) {
        std::optional<T> overwritten;  // destroyed after the lock is released
        detail::Woken<> woken;
        size_t subscribers = 0;
        {
            std::lock_guard lock(mutex);
            subscribers = receivers;
            // Nobody could ever read it: a later subscriber starts after it.
            if (subscribers == 0) return 0;
            // Full ring: the oldest message leaves and first moves up. Example: capacity 2 holding
            // 5 and 6; publishing 7 keeps 6 and 7, with first at 6.
            if (ring.size() == capacity) {
                overwritten.emplace(std::move(ring.front()));
                ring.pop_front();
                ++first;
            }
            ring.push_back(std::move(value));
            woken = waiters.take_all();
        }
        detail::wake_all(std::move(woken));
        return subscribers;
    }

    enum class Poll { Ready, Pending };

    // Gives one outcome per call. Buffered messages come before Closed, so a receiver drains what
    // is left after the last sender goes.
    Poll poll(uint64_t& next, std::optional<BroadcastResult<T>>& out) {
        std::lock_guard lock(mutex);
        // Example: first 10 and next 7 yield Lagged{3}, and next becomes 10, the oldest kept
        // message.
        if (next < first) {
            out.emplace(Lagged{first - next});
            next = first;
            return Poll::Ready;
        }
        if (next < end()) {
            out.emplace(std::in_place_index<0>, ring[next - first]);
            ++next;
            return Poll::Ready;
        }
        if (senders == 0) {
            out.emplace(Closed{});
            return Poll::Ready;
        }
        return Poll::Pending;
    }

    // A new receiver starts at end(), so it sees only messages published after it subscribed.
    uint64_t add_receiver() {
        std::lock_guard lock(mutex);
        ++receivers;
        return end();
    }

    void drop_receiver() {
        // Declared before the lock guard, so the messages are destroyed after the mutex is
        // released.
        std::deque<T> dropped;
        std::lock_guard lock(mutex);
        if (--receivers == 0) {
            // Unreadable now; keep the numbering so that nothing else changes.
            first = end();
            dropped.swap(ring);
        }
    }

    void add_sender() {
        std::lock_guard lock(mutex);
        ++senders;
    }

    void drop_sender() {
        detail::Woken<> woken;
        {
            std::lock_guard lock(mutex);
            if (--senders == 0) woken = waiters.take_all();
        }
        detail::wake_all(std::move(woken));
    }

    std::mutex mutex;
    const size_t capacity;
    std::deque<T> ring;
    uint64_t first = 0;
    // Starts at 1 for the sender that make_broadcast returns; copies add to it and moves do not.
    size_t senders = 1;
    size_t receivers = 0;
    detail::WaiterList<> waiters{mutex};
};

template <typename T>
BroadcastSender<T> make_broadcast(size_t capacity) {
    assert(capacity > 0 && "a broadcast ring needs room for at least one message");
    BroadcastSender<T> sender;
    sender.state_ = std::make_shared<typename BroadcastSender<T>::State>(capacity);
    return sender;
}

template <typename T>
BroadcastSender<T>::BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    if (state_) state_->add_sender();
}

template <typename T>
BroadcastSender<T>::BroadcastSender(BroadcastSender&& other) noexcept
    : state_(std::move(other.state_)) {}

template <typename T>
BroadcastSender<T>& BroadcastSender<T>::operator=(const BroadcastSender& other) {
    // The copy counts a new sender, and the move-assignment then drops this handle's old one.
    if (this != &other) *this = BroadcastSender(other);
    return *this;
}

template <typename T>
BroadcastSender<T>& BroadcastSender<T>::operator=(BroadcastSender&& other) noexcept {
    if (this != &other) {
        if (state_) state_->drop_sender();
        state_ = std::move(other.state_);
    }
    return *this;
}

template <typename T>
BroadcastSender<T>::~BroadcastSender() {
    if (state_) state_->drop_sender();
}

template <typename T>
size_t BroadcastSender<T>::send(T value) {
    assert(state_ && "send on an empty BroadcastSender");
    return state_->publish(std::move(value));
}

template <typename T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
    assert(state_ && "subscribe on an empty BroadcastSender");
    BroadcastReceiver<T> receiver;
    receiver.next_ = state_->add_receiver();
    receiver.state_ = state_;
    return receiver;
}

template <typename T>
BroadcastReceiver<T>::BroadcastReceiver(BroadcastReceiver&& other) noexcept
    : state_(std::move(other.state_)), next_(other.next_) {}

template <typename T>
BroadcastReceiver<T>& BroadcastReceiver<T>::operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
        if (state_) state_->drop_receiver();
        state_ = std::move(other.state_);
        next_ = other.next_;
    }
    return *this;
}

template <typename T>
BroadcastReceiver<T>::~BroadcastReceiver() {
    if (state_) state_->drop_receiver();
}

template <typename T>
asio::awaitable<BroadcastResult<T>> BroadcastReceiver<T>::receive() {
    using State = typename BroadcastSender<T>::State;
    std::shared_ptr<State> state = state_;
    assert(state && "receive on an empty BroadcastReceiver");
    // Aliases state, so the waiter list keeps the whole State alive while the coroutine waits.
    std::shared_ptr<detail::WaiterList<>> waiters(state, &state->waiters);
    for (;;) {
        std::optional<BroadcastResult<T>> result;
        if (state->poll(next_, result) == State::Poll::Ready) co_return std::move(*result);
        // The wait ends when a message exists at or after this receiver's position, or when every
        // sender is gone. The loop then polls again, which also reports any lag that built up
        // during the wait.
        auto ready = [state, next = next_]() -> std::optional<std::tuple<>> {
            if (next < state->end() || state->senders == 0) return std::tuple<>();
            return std::nullopt;
        };
        auto wait = detail::async_wait(waiters, std::move(ready), asio::use_awaitable);
        co_await std::move(wait);
    }
}

}  // namespace ostrel::engine::rt
