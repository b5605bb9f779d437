#pragma once

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "ostrel-engine/rt/serial_context.hpp"

namespace ostrel::engine::rt {

// One io_context per thread, each run by its own thread alone, so the handlers of one context
// never run two at a time: what lives on a single context needs no strand. The first context
// carries the engine's own tasks; every context serves TCP connections, each one staying on the
// context that accepted it. (A single context shared by all threads costs every connection a
// strand, and its handlers hop between threads.) The process-wide runtime is created on first
// use and lives until the process ends; tests make their own and destroy them.
class Runtime {
  public:
    // `threads` of 0 means one per processor.
    explicit Runtime(size_t threads = 0);
    // Stops the contexts and joins the threads; work still queued is abandoned.
    ~Runtime();

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The first context's executor.
    asio::io_context::executor_type executor() noexcept {
        return contexts_.front()->get_executor();
    }
    // One executor per thread, the first context's first. Each runs one handler at a time.
    std::vector<Executor> executors() const;
    size_t threads() const noexcept { return threads_.size(); }

    // The runtime every engine of the process shares; never shut down.
    static Runtime& process();

  private:
    std::vector<std::unique_ptr<SerialContext>> contexts_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
};

}  // namespace ostrel::engine::rt
