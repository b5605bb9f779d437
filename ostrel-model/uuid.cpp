/*
 * Generates random version-4 UUIDs, reads UUID text in four layouts and writes it back as
 * lowercase hyphenated text. Parsing picks the layout from the length alone: 32 bare digits, 36
 * hyphenated, 38 in braces, or 45 with a "urn:uuid:" prefix. All four layouts then go to one
 * shared digit decoder.
 */
#include "ostrel-model/uuid.hpp"

#include <memory>
#include <random>

namespace ostrel::model {

namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// 32 hex digits, with hyphens exactly at the 8-4-4-4-12 boundaries when `hyphenated`.
std::optional<Uuid> parse_digits(std::string_view text, bool hyphenated) {
    Uuid uuid;
    size_t digit = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // These are text indices, so the hyphens fall after 8, 12, 16 and 20 digits.
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (text[i] != '-') return std::nullopt;
            continue;
        }
        int value = hex_value(text[i]);
        if (value < 0 || digit >= 32) return std::nullopt;
        // Even digits fill the high nibble and odd digits the low one, so "a5" gives 0xa0 and then
        // 0xa5.
        uuid.bytes[digit / 2] |= static_cast<uint8_t>(digit % 2 == 0 ? value << 4 : value);
        ++digit;
    }
    if (digit != 32) return std::nullopt;
    return uuid;
}

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

}  // namespace

Uuid Uuid::new_v4() {
    // On the heap: the module's thread-local storage stays a few pointers, small enough for
    // the static block that lets every access skip a call into the dynamic loader.
    thread_local const std::unique_ptr<std::mt19937_64> generator = [] {
        std::random_device device;
        // Eight draws from the device are mixed by seed_seq, once per thread.
        std::seed_seq seed{device(), device(), device(), device(),
                           device(), device(), device(), device()};
        return std::make_unique<std::mt19937_64>(seed);
    }();
    Uuid uuid;
    for (size_t i = 0; i < uuid.bytes.size(); i += 8) {
        // Each 64-bit draw fills eight bytes, lowest byte first.
        uint64_t word = (*generator)();
        for (size_t j = 0; j < 8; ++j) uuid.bytes[i + j] = static_cast<uint8_t>(word >> (8 * j));
    }
    // The low nibble is kept and the high nibble becomes 4, so 0xd7 becomes 0x47.
    uuid.bytes[6] = static_cast<uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);  // version 4
    // The top two bits become 10, so 0xf3 becomes 0xb3.
    uuid.bytes[8] = static_cast<uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return uuid;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    switch (text.size()) {
        case 32:
            return parse_digits(text, false);
        case 36:
            return parse_digits(text, true);
        case 38:
            if (text.front() != '{' || text.back() != '}') return std::nullopt;
            return parse_digits(text.substr(1, 36), true);
        case 45:
            // Only the prefix ignores case here; hex_value accepts digits of either case.
            if (!equals_ignoring_case(text.substr(0, 9), "urn:uuid:")) return std::nullopt;
            return parse_digits(text.substr(9), true);
        default:
            return std::nullopt;
    }
}

std::string Uuid::to_string() const {
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens go before bytes 4, 6, 8 and 10, giving 8-4-4-4-12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHexDigits[bytes[i] >> 4];
        out += kHexDigits[bytes[i] & 0x0F];
    }
    return out;
}

}  // namespace ostrel::model
