#include "ostrel-engine/rt/runtime.hpp"

#include <algorithm>

namespace ostrel::engine::rt {

Runtime::Runtime(size_t threads) {
    if (threads == 0) {
        threads = std::max<size_t>(1, std::thread::hardware_concurrency());
    }
    contexts_.reserve(threads);
    work_.reserve(threads);
    threads_.reserve(threads);
    for (size_t i = 0; i < threads; ++i) {
        contexts_.push_back(std::make_unique<SerialContext>());
        work_.push_back(asio::make_work_guard(*contexts_.back()));
    }
    for (size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([context = contexts_[i].get()] {
            // A handler that throws must not take the thread down with it; run() picks up
            // where it left off.
            for (;;) {
                try {
                    context->run();
                    return;
                } catch (...) {
                }
            }
        });
    }
}

Runtime::~Runtime() {
    for (auto& work : work_) work.reset();
    for (auto& context : contexts_) context->stop();
    for (auto& thread : threads_) thread.join();
    // Abandoned work of one context may hold objects of another (a connection holds the
    // recorder's queue, an engine task holds the accept loops' tasks): every context drops its
    // work before any of them is destroyed.
    for (auto& context : contexts_) context->shut_down();
    contexts_.clear();
}

std::vector<Executor> Runtime::executors() const {
    std::vector<Executor> all;
    all.reserve(contexts_.size());
    for (const auto& context : contexts_) all.emplace_back(context->get_executor());
    return all;
}

Runtime& Runtime::process() {
    // Leaked on purpose: its threads may still be running handlers while static objects are
    // destroyed at exit, so it must never be torn down.
    static Runtime* const runtime = new Runtime();
    return *runtime;
}

}  // namespace ostrel::engine::rt
