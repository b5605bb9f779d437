#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel-engine/error.hpp"
#include "ostrel-model/json_reader.hpp"
#include "ostrel-model/validation.hpp"

namespace ostrel::binding {

// Decides the exception class a host raises for an error.
enum class ErrorKind {
    Invalid,     // bad arguments and bad documents
    PhaseState,  // a phase that does not exist or is in the wrong state
    Runtime,     // everything else: wrong lifecycle state, engine failures
};

// What the facade's own errors are about; an engine error brings its own code instead.
inline constexpr std::string_view kDocumentCode = "document";  // a run document refused
inline constexpr std::string_view kArgumentCode = "argument";  // any other bad argument
inline constexpr std::string_view kStateCode = "state";        // the engine's lifecycle
inline constexpr std::string_view kBusyCode = "busy";  // operations still hold the engine

// The facade's one error type: the message reaches the host unchanged. Beside it travels what
// the layer that refused knows, so that a host never has to read it back out of the message.
struct Error {
    std::string message;
    ErrorKind kind = ErrorKind::Runtime;
    // "document", "argument", "state", "busy", or the engine error's code ("io", "unknown-phase").
    std::string code = std::string(kStateCode);
    // The refusal alone, without its place: the validation's or the reader's message, or the
    // whole message where nothing finer is known.
    std::string reason;
    std::optional<std::string> path;  // where in a document validation refused it
    std::optional<std::string> hint;  // how to fix it
    std::optional<uint64_t> line;     // where the reader stopped
    std::optional<uint64_t> column;
    std::optional<engine::EngineError::Place> place;  // the proxy a start failed on

    static Error invalid(std::string message);
    static Error runtime(std::string message);
    // A run document refused by the reader or by validation.
    static Error document(const model::ReadError& error);
    static Error document(const model::ValidationError& error);
    // A JSON argument (a fault list) the reader refused.
    static Error invalid(const model::ReadError& error);
    static Error from_engine(const engine::EngineError& error);

    bool operator==(const Error&) const = default;
};

}  // namespace ostrel::binding
