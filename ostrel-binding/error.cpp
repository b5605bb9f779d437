/*
 * Builds the facade's Error values. Every factory starts from with_reason, which gives message and
 * reason the same text along with a kind and a code. The reader, validation and engine variants
 * then replace reason with the finer refusal alone and add what that layer knows: the line and
 * column, the path and hint, or the place.
 */
#include "ostrel-binding/error.hpp"

namespace ostrel::binding {

namespace {

Error with_reason(std::string message, ErrorKind kind, std::string_view code) {
    Error error;
    // The reason is copied before message is moved from; swapped, reason would be read from a
    // moved-from string.
    error.reason = message;
    error.message = std::move(message);
    error.kind = kind;
    error.code = std::string(code);
    return error;
}

void add_read_position(Error& error, const model::ReadError& read) {
    // The message keeps read.display() while reason takes only the reader's own text.
    error.reason = read.message;
    error.line = read.line;
    error.column = read.column;
}

void add_validation(Error& error, const model::ValidationError& validation) {
    error.reason = validation.message();
    error.path = validation.path();
    error.hint = validation.hint();
}

}  // namespace

Error Error::invalid(std::string message) {
    return with_reason(std::move(message), ErrorKind::Invalid, kArgumentCode);
}

Error Error::runtime(std::string message) {
    return with_reason(std::move(message), ErrorKind::Runtime, kStateCode);
}

Error Error::document(const model::ReadError& read) {
    Error error = with_reason(read.display(), ErrorKind::Invalid, kDocumentCode);
    add_read_position(error, read);
    return error;
}

Error Error::document(const model::ValidationError& validation) {
    Error error = with_reason(validation.display(), ErrorKind::Invalid, kDocumentCode);
    add_validation(error, validation);
    return error;
}

Error Error::invalid(const model::ReadError& read) {
    // Same fields as document(ReadError), but coded "argument", since the JSON is a call argument
    // rather than the run document.
    Error error = invalid(read.display());
    add_read_position(error, read);
    return error;
}

Error Error::from_engine(const engine::EngineError& engine_error) {
    using E = engine::EngineError;
    // Only these three engine errors become PhaseState; every other engine error is Runtime and
    // keeps the engine's own code.
    bool phase_state = engine_error.is<E::UnknownPhase>() || engine_error.is<E::PhaseImmutable>() ||
                       engine_error.is<E::PhaseNotRunning>();
    Error error = with_reason(engine_error.display(),
                              phase_state ? ErrorKind::PhaseState : ErrorKind::Runtime,
                              engine_error.code());
    // Only an invalid configuration carries a validation error whose path and hint can be copied
    // over.
    if (const auto* invalid = std::get_if<E::InvalidConfiguration>(&engine_error.kind())) {
        add_validation(error, invalid->error);
    }
    error.place = engine_error.place();
    return error;
}

}  // namespace ostrel::binding
