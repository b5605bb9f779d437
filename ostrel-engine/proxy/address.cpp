/*
 * Turns text into asio addresses and endpoints and formats endpoints back into text, using numeric
 * forms only and no name lookup. parse_port and parse_ip are the checks that parse_socket_address
 * builds on. It requires brackets around an IPv6 host and a bare IPv4 host otherwise.
 * split_host_port checks only the port and returns the host as written.
 */
#include "ostrel-engine/proxy/address.hpp"

#include <arpa/inet.h>

#include <charconv>

namespace ostrel::engine {

namespace {

// Accepts one to five decimal digits that from_chars must consume whole, with a value up to 65535.
// So "65536" passes the length check but fails the bound, and "+80" fails because from_chars takes
// no sign.
std::optional<unsigned short> parse_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) {
        return std::nullopt;
    }
    return static_cast<unsigned short>(value);
}

}  // namespace

std::optional<asio::ip::address> parse_ip(std::string_view text) {
    // inet_pton needs a NUL-terminated string, which a string_view does not guarantee.
    std::string copy(text);
    if (copy.find('%') != std::string::npos) return std::nullopt;
    in_addr v4{};
    if (inet_pton(AF_INET, copy.c_str(), &v4) == 1) {
        // s_addr is in network byte order; ntohl gives the host-order integer that address_v4
        // takes.
        return asio::ip::address_v4(ntohl(v4.s_addr));
    }
    asio::ip::address_v6::bytes_type v6{};
    if (inet_pton(AF_INET6, copy.c_str(), v6.data()) == 1) {
        return asio::ip::address_v6(v6);
    }
    return std::nullopt;
}

std::optional<asio::ip::tcp::endpoint> parse_socket_address(std::string_view text) {
    // The last colon is taken, so "[::1]:443" splits into "[::1]" and "443".
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto host = text.substr(0, colon);
    auto port = parse_port(text.substr(colon + 1));
    if (!port) return std::nullopt;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        auto address = parse_ip(host.substr(1, host.size() - 2));
        if (!address || !address->is_v6()) return std::nullopt;
        return asio::ip::tcp::endpoint(*address, *port);
    }
    auto address = parse_ip(host);
    // "::1:443" splits into "::1" and "443", and is rejected because the host is IPv6 without
    // brackets.
    if (!address || !address->is_v4()) return std::nullopt;
    return asio::ip::tcp::endpoint(*address, *port);
}

std::string endpoint_text(const asio::ip::address& address, unsigned short port) {
    if (address.is_v6()) {
        // Appended piece by piece: g++ 12 at -O3 warns falsely on `"[" + std::string`.
        std::string text = "[";
        text += address.to_v6().to_string();
        text += "]:";
        text += std::to_string(port);
        return text;
    }
    // IPv4 by hand: the library's formatting goes through sprintf, a visible share of what
    // announcing a connection costs.
    char text[sizeof "255.255.255.255:65535"];
    size_t length = 0;
    // Digits are collected lowest first and then written back reversed: 192 is stored as
    // '2','9','1' and written as "192".
    auto put_decimal = [&](unsigned value) {
        char digits[5];
        size_t count = 0;
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0 && count < sizeof digits);
        while (count != 0) text[length++] = digits[--count];
    };
    const auto bytes = address.to_v4().to_bytes();
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) text[length++] = '.';
        put_decimal(bytes[i]);
    }
    text[length++] = ':';
    put_decimal(port);
    return std::string(text, length);
}

std::optional<HostPort> split_host_port(std::string_view text) {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto port = text.substr(colon + 1);
    if (!parse_port(port)) return std::nullopt;
    auto host = text.substr(0, colon);
    // The brackets are removed only when both are present; ":80" yields an empty host.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return HostPort{std::string(host), std::string(port)};
}

}  // namespace ostrel::engine
