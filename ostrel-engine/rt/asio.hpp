#pragma once

// One place that pulls in Asio with the pieces the engine uses, so every file sees the same
// configuration.

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

namespace ostrel::engine::rt {

using Executor = asio::any_io_executor;

// A strand for `executor`. Over the io_context's own executor where `executor` is one: such a
// strand fits inside an any_io_executor, while a strand over a type-erased executor lives on the
// heap and every `prefer` Asio makes on it (one per asynchronous operation) allocates a copy.
inline Executor make_strand(const Executor& executor) {
    if (const auto* plain = executor.target<asio::io_context::executor_type>()) {
        return asio::make_strand(*plain);
    }
    return asio::make_strand(executor);
}

// `co_await op(..., use_tuple)` returns (error_code, results...) instead of throwing: the data
// path treats end of stream, resets and cancellation as ordinary outcomes.
inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Asio reports operating-system errors in a category of its own whose codes do not compare
// equal to std::errc values; this gives them the system's category.
inline std::error_code os_error(const std::error_code& code) {
    if (code.category() == asio::error::get_system_category()) {
        return {code.value(), std::system_category()};
    }
    return code;
}

}  // namespace ostrel::engine::rt
