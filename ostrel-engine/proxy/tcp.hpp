#pragma once

#include <expected>
#include <span>
#include <string>
#include <vector>

#include "ostrel-engine/error.hpp"
#include "ostrel-engine/faults/runtime.hpp"
#include "ostrel-engine/observation.hpp"
#include "ostrel-engine/rt/asio.hpp"
#include "ostrel-engine/rt/cancellation.hpp"
#include "ostrel-engine/rt/task.hpp"

namespace ostrel::engine {

// A TCP proxy: accepts clients on its listen address and relays each one to a fresh connection
// to the upstream through the proxy's current fault layers, recording every connection.
class RunningTcpProxy {
  public:
    using Result = std::expected<void, EngineError>;

    // Binds the listener (address reuse, backlog 128) and starts accepting: one accept task on
    // each of `workers`, or on `executor` without them. A connection is served on a strand of
    // the executor that accepted it, which is that executor itself where one thread alone runs
    // its context (rt::SerialContext, as the runtime's are).
    static std::expected<RunningTcpProxy, IoError> bind(
        const asio::ip::tcp::endpoint& listen, std::string name, std::string upstream,
        FaultRuntime runtime, rt::CancellationToken token, ObservationRecorder recorder,
        const rt::Executor& executor, std::span<const rt::Executor> workers = {});

    const asio::ip::tcp::endpoint& local_address() const { return local_; }

    // Waits for the accept tasks: their result, or ProxyTask if one crashed or was aborted.
    // After the token is cancelled it returns once every connection of the proxy has finished.
    asio::awaitable<Result> join() &&;

  private:
    RunningTcpProxy(asio::ip::tcp::endpoint local, std::vector<rt::Task<Result>> loops)
        : local_(std::move(local)), loops_(std::move(loops)) {}

    asio::ip::tcp::endpoint local_;
    std::vector<rt::Task<Result>> loops_;
};

}  // namespace ostrel::engine
