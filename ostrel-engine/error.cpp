/*
 * Renders engine errors in three forms: display text for callers, a debug form used when listing
 * errors inside ShutdownErrors, and a fixed kebab-case code per alternative. IoError prefers its
 * own text over the code's message and adds "(os error N)" only to codes in an OS category. Its
 * debug form follows Rust's io::Error layout, with errno values mapped onto ErrorKind names.
 * EngineError's display and debug forms visit the variant with one lambda per alternative. `code`
 * indexes a table kept in variant order, and `cause` exposes the wrapped error's display for the
 * four alternatives that hold one.
 */
#include "ostrel-engine/error.hpp"

#include "ostrel-engine/rt/asio.hpp"

#include <cerrno>
#include <iterator>
#include <string_view>

#include "ostrel-model/text.hpp"

namespace ostrel::engine {

namespace {

// Merges the lambdas into one visitor for `std::visit`; aggregate class template argument
// deduction lets `Overloaded{...}` be written without template arguments.
template <typename... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

// A default error_code is in the system category with value 0; it carries no OS error.
bool is_os_error(const std::error_code& code) {
    // `code &&` rules out value 0 in any category; Asio's system category is compared as a
    // separate category object.
    return code && (code.category() == std::system_category() ||
                    code.category() == std::generic_category() ||
                    code.category() == asio::error::get_system_category());
}

// Kind names as Rust's std::io::ErrorKind spells them, the usual vocabulary for I/O diagnostics.
std::string_view kind_name(int err) {
    // Maps errno values to kind names; any value not listed, EAGAIN among them, gives
    // "Uncategorized". For example, ECONNREFUSED gives "ConnectionRefused".
    switch (err) {
        case ENOENT:
            return "NotFound";
        case EPERM:
        case EACCES:
            return "PermissionDenied";
        case ECONNREFUSED:
            return "ConnectionRefused";
        case ECONNRESET:
            return "ConnectionReset";
        case ECONNABORTED:
            return "ConnectionAborted";
        case EHOSTUNREACH:
            return "HostUnreachable";
        case ENETUNREACH:
            return "NetworkUnreachable";
        case ENETDOWN:
            return "NetworkDown";
        case ENOTCONN:
            return "NotConnected";
        case EADDRINUSE:
            return "AddrInUse";
        case EADDRNOTAVAIL:
            return "AddrNotAvailable";
        case EPIPE:
            return "BrokenPipe";
        case EEXIST:
            return "AlreadyExists";
        case EWOULDBLOCK:
            return "WouldBlock";
        case EINVAL:
            return "InvalidInput";
        case ETIMEDOUT:
            return "TimedOut";
        case EINTR:
            return "Interrupted";
        case ENOMEM:
            return "OutOfMemory";
        case ENOSYS:
            return "Unsupported";
        default:
            return "Uncategorized";
    }
}

// Rust's AddrParseError debug names its kind; the display texts identify it.
std::string addr_parse_error_debug(std::string_view text) {
    struct Kind {
        std::string_view text;
        std::string_view name;
    };
    // Only exact matches of these display texts get a bare kind name.
    static constexpr Kind kKinds[] = {
        {"invalid IP address syntax", "Ip"},
        {"invalid IPv4 address syntax", "Ipv4"},
        {"invalid IPv6 address syntax", "Ipv6"},
        {"invalid socket address syntax", "Socket"},
        {"invalid IPv4 socket address syntax", "SocketV4"},
        {"invalid IPv6 socket address syntax", "SocketV6"},
    };
    for (const auto& kind : kKinds) {
        if (kind.text == text) return "AddrParseError(" + std::string(kind.name) + ")";
    }
    // Any other text is kept, passed through `model::quoted`, as the argument.
    return "AddrParseError(" + model::quoted(text) + ")";
}

// Joins the debug forms with ", " inside brackets: no errors give "[]", and two give "[A, B]".
std::string debug_list(const std::vector<EngineError>& errors) {
    std::string out = "[";
    for (size_t i = 0; i < errors.size(); ++i) {
        if (i > 0) out += ", ";
        out += errors[i].debug();
    }
    return out + "]";
}

}  // namespace

// Treats the number as an errno value in the system category.
IoError IoError::from_errno(int err) {
    return IoError{std::error_code(err, std::system_category()), {}};
}

std::string IoError::display() const {
    // A text set by the engine always wins over the code's message.
    if (!text.empty()) return text;
    if (is_os_error(code)) {
        // On Linux, ECONNREFUSED gives "Connection refused (os error 111)".
        return code.message() + " (os error " + std::to_string(code.value()) + ")";
    }
    return code.message();
}

std::string IoError::debug() const {
    // Only an OS code without a text of its own gets the Os form.
    if (text.empty() && is_os_error(code)) {
        return "Os { code: " + std::to_string(code.value()) +
               ", kind: " + std::string(kind_name(code.value())) +
               ", message: " + model::quoted(code.message()) + " }";
    }
    // Any other case takes the Custom form. The kind is "Other" when there is no code, the errno
    // name for an OS code, and "Uncategorized" for a code from another category. The resolver's
    // "no addresses" error (generic category, address_not_available) therefore gets kind
    // AddrNotAvailable and its own text.
    std::string_view kind = "Other";
    if (is_os_error(code)) {
        kind = kind_name(code.value());
    } else if (code) {
        kind = "Uncategorized";
    }
    return "Custom { kind: " + std::string(kind) + ", error: " + model::quoted(display()) + " }";
}

std::string EngineError::display() const {
    return std::visit(
        Overloaded{
            [](const UnknownProxy& e) {
                return "proxy " + model::quoted(e.name) + " is not configured";
            },
            [](const Io& e) { return "I/O error: " + e.error.display(); },
            [](const InvalidListenAddress& e) {
                return "invalid listen address '" + e.input + "': " + e.source;
            },
            [](const InvalidUpstreamAddress& e) {
                // Upstream syntax errors and resolver failures share this wording.
                return "could not resolve upstream '" + e.input + "': " + e.source.display() +
                       ". Use a host and port, such as database:5432";
            },
            [](const InvalidConfiguration& e) {
                return "invalid configuration: " + e.error.display();
            },
            [](const ProxyTask& e) { return "proxy task failed: " + e.text; },
            [](const InvalidFaultConfig& e) { return "invalid fault configuration: " + e.message; },
            [](const ControlAlreadyActive&) {
                return std::string("a run or adaptive phase is already controlling this engine");
            },
            [](const UnknownPhase& e) { return "phase " + e.id.to_string() + " does not exist"; },
            [](const PhaseImmutable& e) {
                return "phase " + e.id.to_string() + " is " + e.state +
                       " and can no longer be changed";
            },
            [](const PhaseNotRunning& e) {
                return "phase " + e.id.to_string() + " is not running";
            },
            [](const MissedPhaseTransitions& e) {
                return "missed " + std::to_string(e.count) +
                       " phase transitions because the transition consumer fell behind";
            },
            [](const ObservationRecorderStopped&) {
                return std::string("transport observation recorder stopped unexpectedly");
            },
            [](const ShutdownErrors& e) {
                // Lists each inner error in its debug form, not its display text.
                return "one or more tasks failed during shutdown: " + debug_list(e.errors);
            },
        },
        kind_);
}

std::string_view EngineError::code() const {
    // The entries must follow the order of Kind's alternatives; the static_assert below checks
    // only that their number matches.
    static constexpr std::string_view kCodes[] = {
        "unknown-proxy",       "io",
        "invalid-listen-address", "invalid-upstream-address",
        "invalid-configuration",  "proxy-task",
        "invalid-fault-config",   "control-already-active",
        "unknown-phase",          "phase-immutable",
        "phase-not-running",      "missed-phase-transitions",
        "observation-recorder-stopped", "shutdown-errors",
    };
    static_assert(std::size(kCodes) == std::variant_size_v<Kind>);
    return kCodes[kind_.index()];
}

std::string EngineError::debug() const {
    return std::visit(
        Overloaded{
            [](const UnknownProxy& e) { return "UnknownProxy(" + model::quoted(e.name) + ")"; },
            [](const Io& e) { return "Io(" + e.error.debug() + ")"; },
            [](const InvalidListenAddress& e) {
                // The listen-address source is a parse error's text, turned into an AddrParseError
                // form through the table above.
                return "InvalidListenAddress { input: " + model::quoted(e.input) +
                       ", source: " + addr_parse_error_debug(e.source) + " }";
            },
            [](const InvalidUpstreamAddress& e) {
                return "InvalidUpstreamAddress { input: " + model::quoted(e.input) +
                       ", source: " + e.source.debug() + " }";
            },
            [](const InvalidConfiguration& e) {
                return "InvalidConfiguration(" + e.error.debug() + ")";
            },
            [](const ProxyTask& e) { return "ProxyTask(" + model::quoted(e.text) + ")"; },
            [](const InvalidFaultConfig& e) {
                return "InvalidFaultConfig(" + model::quoted(e.message) + ")";
            },
            [](const ControlAlreadyActive&) { return std::string("ControlAlreadyActive"); },
            [](const UnknownPhase& e) { return "UnknownPhase(" + e.id.to_string() + ")"; },
            [](const PhaseImmutable& e) {
                return "PhaseImmutable { id: " + e.id.to_string() +
                       ", state: " + model::quoted(e.state) + " }";
            },
            [](const PhaseNotRunning& e) { return "PhaseNotRunning(" + e.id.to_string() + ")"; },
            [](const MissedPhaseTransitions& e) {
                return "MissedPhaseTransitions(" + std::to_string(e.count) + ")";
            },
            [](const ObservationRecorderStopped&) {
                return std::string("ObservationRecorderStopped");
            },
            [](const ShutdownErrors& e) { return "ShutdownErrors(" + debug_list(e.errors) + ")"; },
        },
        kind_);
}

// Only Io, InvalidListenAddress, InvalidUpstreamAddress and InvalidConfiguration wrap another
// error; every other alternative has no cause.
std::optional<std::string> EngineError::cause() const {
    if (const auto* e = std::get_if<Io>(&kind_)) return e->error.display();
    if (const auto* e = std::get_if<InvalidListenAddress>(&kind_)) return e->source;
    if (const auto* e = std::get_if<InvalidUpstreamAddress>(&kind_)) return e->source.display();
    if (const auto* e = std::get_if<InvalidConfiguration>(&kind_)) return e->error.display();
    return std::nullopt;
}

}  // namespace ostrel::engine
