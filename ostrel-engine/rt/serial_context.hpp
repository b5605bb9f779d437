#pragma once

// Where a strand is needed: a context one thread runs needs none.

#include "ostrel-engine/rt/asio.hpp"

namespace ostrel::engine::rt {

// An io_context that one thread alone runs: its handlers never run two at a time, so its own
// executor already serialises what is posted to it, as a strand would. Other threads may still
// post to it. The hint keeps work it posts to itself in that thread's queue. Its services can be
// shut down ahead of its destruction.
class SerialContext : public asio::io_context {
  public:
    SerialContext() : asio::io_context(1) { asio::make_service<Mark>(*this); }
    void shut_down() { shutdown(); }

    // Marks the context as one (io_context has no virtual member to tell it by its type).
    class Mark : public asio::execution_context::service {
      public:
        static inline asio::execution_context::id id;
        explicit Mark(asio::execution_context& owner) : service(owner) {}

      private:
        void shutdown() override {}
    };
};

// Whether `executor` belongs to a SerialContext. Looks up a service: a lock, so callers that ask
// for every connection ask once and keep the answer.
inline bool runs_serially(const Executor& executor) {
    const auto* plain = executor.target<asio::io_context::executor_type>();
    return plain != nullptr && asio::has_service<SerialContext::Mark>(plain->context());
}

namespace detail {

// A strand over the io_context's own executor where `executor` is one: such a strand fits
// inside an any_io_executor, while a strand over a type-erased executor lives on the heap and
// every `prefer` Asio makes on it (one per asynchronous operation) allocates a copy.
inline Executor new_strand(const Executor& executor) {
    if (const auto* plain = executor.target<asio::io_context::executor_type>()) {
        return asio::make_strand(*plain);
    }
    return asio::make_strand(executor);
}

}  // namespace detail

// A strand for `executor`: the executor itself where it belongs to a SerialContext, which needs
// none (a strand there costs a lock and a queue per handler, and serialises nothing more).
inline Executor make_strand(const Executor& executor) {
    return runs_serially(executor) ? executor : detail::new_strand(executor);
}

// Strands for every connection or exchange a loop starts on one executor: whether the executor
// needs them is asked once.
class StrandSource {
  public:
    explicit StrandSource(Executor executor)
        : executor_(std::move(executor)), serial_(runs_serially(executor_)) {}

    Executor next() const { return serial_ ? executor_ : detail::new_strand(executor_); }

  private:
    Executor executor_;
    bool serial_;
};

}  // namespace ostrel::engine::rt
