/*
 * Supplies the low-level JSON scanner the reader is built on: a Cursor that walks the text by byte
 * index, skips whitespace, reads strings, literals and numbers, and can buffer any value as a
 * Content tree, together with builders for every error message. Errors are JsonError exceptions;
 * those raised through fail carry no position, and callers give them the cursor's position with
 * fix_position. Containers are read by calling next_element or next_key before each member and
 * end_seq or end_map after the last one, with enter_nested and leave_nested around them to bound
 * the depth. Numbers stay integers while they fit, and otherwise are converted from their text in
 * the C locale.
 */
#include "ostrel-model/json_syntax.hpp"

#include <locale.h>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>

#include "ostrel-model/text.hpp"

namespace ostrel::model::json {

namespace {

// Message texts shared by several checks below.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kExpectedValue = "expected value";

// Lists the accepted names for unknown-field and unknown-variant messages: one name gives `a`, two
// give `a` or `b`, and three or more give one of `a`, `b`, `c`.
std::string one_of(std::span<const std::string_view> names) {
    std::string out;
    if (names.size() == 1) return "`" + std::string(names[0]) + "`";
    if (names.size() == 2) {
        return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    }
    out = "one of ";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += "`" + std::string(names[i]) + "`";
    }
    return out;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Encodes a code point as UTF-8 in one to four bytes, e.g. U+00E9 becomes 0xC3 0xA9. parse_str
// only passes values below 0x110000 that are not surrogates.
void push_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Decimal text to double in the C locale whatever the process locale is; the host
// interpreter may have changed LC_NUMERIC.
double to_double(std::string_view token) {
    // Created on first use and kept for the whole process; strtod_l needs a null-terminated
    // string, hence the copy.
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    std::string copy(token);
    return strtod_l(copy.c_str(), nullptr, c_locale);
}

}  // namespace

// Throws with no position; the reader's positioned wrappers or fix_position give it the cursor's
// position later.
void fail(std::string message) {
    throw JsonError{std::move(message), std::nullopt};
}

// When the value is finite and its formatted text has no '.', ".0" is appended, so 3 reads as
// "3.0" and is not mistaken for an integer in messages; infinities and NaN stay as formatted.
std::string float_text(double value) {
    std::string text = format_number(value);
    if (std::isfinite(value) && text.find('.') == std::string::npos) text += ".0";
    return text;
}

Content::Content() = default;

// Names a buffered value's kind, and its value for scalars, for invalid-type and invalid-value
// messages.
std::string unexpected(const Content& value) {
    switch (value.type) {
        case Content::Type::Null:
            return "null";
        case Content::Type::Bool:
            return value.boolean ? "boolean `true`" : "boolean `false`";
        case Content::Type::U64:
            return "integer `" + std::to_string(value.u64) + "`";
        case Content::Type::I64:
            return "integer `" + std::to_string(value.i64) + "`";
        case Content::Type::F64:
            return "floating point `" + float_text(value.f64) + "`";
        case Content::Type::String:
            return "string " + quoted(value.string);
        case Content::Type::Seq:
            return "sequence";
        case Content::Type::Map:
            return "map";
    }
    return "value";
}

std::string number_unexpected(const Cursor::Number& number) {
    switch (number.kind) {
        case Cursor::Number::Kind::U64:
            return "integer `" + std::to_string(number.u64) + "`";
        case Cursor::Number::Kind::I64:
            return "integer `" + std::to_string(number.i64) + "`";
        case Cursor::Number::Kind::F64:
            return "floating point `" + float_text(number.f64) + "`";
    }
    return "number";
}

// Each builder shapes its message as "invalid type: <what was found>, expected <what was wanted>"
// or similar, and throws it through fail.
void invalid_type(std::string_view unexpected, std::string_view expected) {
    fail("invalid type: " + std::string(unexpected) + ", expected " + std::string(expected));
}

void invalid_value(std::string_view unexpected, std::string_view expected) {
    fail("invalid value: " + std::string(unexpected) + ", expected " + std::string(expected));
}

void invalid_length(size_t length, std::string_view expected) {
    fail("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

void missing_field(std::string_view field) {
    fail("missing field `" + std::string(field) + "`");
}

void duplicate_field(std::string_view field) {
    fail("duplicate field `" + std::string(field) + "`");
}

void unknown_field(std::string_view field, std::span<const std::string_view> expected) {
    fail("unknown field `" + std::string(field) + "`, expected " + one_of(expected));
}

void unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
    fail("unknown variant `" + std::string(variant) + "`, expected " + one_of(expected));
}

// Skips only space, newline, tab and carriage return, and returns the next character without
// consuming it, or nullopt at the end of the text.
std::optional<char> Cursor::parse_whitespace() {
    while (index_ < text_.size()) {
        char c = text_[index_];
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
        ++index_;
    }
    return std::nullopt;
}

std::pair<size_t, size_t> Cursor::position(size_t at) const {
    size_t line = 1;
    size_t column = 0;
    for (size_t i = 0; i < at && i < text_.size(); ++i) {
        if (text_[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return {line, column};
}

void Cursor::enter_nested() {
    // The depth budget is decremented as each container is entered, and reading fails when it
    // reaches zero.
    if (--remaining_depth_ == 0) throw peek_error("recursion limit exceeded");
}

// Expects the opening quote to be consumed already; returns the decoded text and leaves the cursor
// past the closing quote.
std::string Cursor::parse_str() {
    std::string out;
    while (true) {
        if (index_ >= text_.size()) throw error(std::string(kEofString));
        auto byte = static_cast<unsigned char>(text_[index_]);
        if (byte == '"') {
            ++index_;
            return out;
        }
        // Raw control characters are refused; the byte is consumed before the error is thrown.
        if (byte < 0x20) {
            ++index_;
            throw error("control character (\\u0000-\\u001F) found while parsing a string");
        }
        // Non-ASCII bytes must form a valid UTF-8 sequence, which is copied unchanged.
        if (byte >= 0x80) {
            char32_t cp;
            size_t length = decode_utf8(text_, index_, cp);
            if (length == 0) throw error("invalid unicode code point");
            out.append(text_.substr(index_, length));
            index_ += length;
            continue;
        }
        if (byte != '\\') {
            out.push_back(static_cast<char>(byte));
            ++index_;
            continue;
        }
        ++index_;
        if (index_ >= text_.size()) throw error(std::string(kEofString));
        char escape = text_[index_++];
        switch (escape) {
            case '"':
                out.push_back('"');
                break;
            case '\\':
                out.push_back('\\');
                break;
            case '/':
                out.push_back('/');
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'u': {
                // Reads exactly four hex digits. With fewer than four characters left, the cursor
                // is moved to the end and an EOF error is thrown.
                auto hex4 = [&]() -> char32_t {
                    if (index_ + 4 > text_.size()) {
                        index_ = text_.size();
                        throw error(std::string(kEofString));
                    }
                    char32_t n = 0;
                    for (int i = 0; i < 4; ++i) {
                        int v = hex_value(text_[index_++]);
                        if (v < 0) throw error("invalid escape");
                        n = (n << 4) | static_cast<char32_t>(v);
                    }
                    return n;
                };
                char32_t n = hex4();
                // A trailing surrogate with no leading one before it is refused.
                if (n >= 0xDC00 && n <= 0xDFFF) {
                    throw error("lone leading surrogate in hex escape");
                }
                if (n >= 0xD800 && n <= 0xDBFF) {
                    // A leading surrogate must be followed by an escaped trailing one.
                    for (char expected : {'\\', 'u'}) {
                        if (index_ >= text_.size()) throw error(std::string(kEofString));
                        if (text_[index_++] != expected) {
                            throw error("unexpected end of hex escape");
                        }
                    }
                    char32_t n2 = hex4();
                    if (n2 < 0xDC00 || n2 > 0xDFFF) {
                        throw error("lone leading surrogate in hex escape");
                    }
                    n = (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
                }
                push_utf8(out, n);
                break;
            }
            default:
                throw error("invalid escape");
        }
    }
}

// Checks the rest of a literal after its first letter was consumed, e.g. "ull" after 'n'.
void Cursor::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        if (index_ >= text_.size()) throw error(std::string(kEofValue));
        if (text_[index_++] != expected) throw error("expected ident");
    }
}

Cursor::Number Cursor::parse_integer(bool positive) {
    // For a negative number the caller consumed the sign, so the token starts one byte back and
    // strtod sees the sign.
    size_t start = positive ? index_ : index_ - 1;
    if (index_ >= text_.size()) throw error(std::string(kEofValue));
    char first = text_[index_++];
    uint64_t significand = 0;
    bool is_float = false;
    // A leading zero may not be followed by another digit, so "01" is an invalid number while "0"
    // and "0.5" are accepted.
    if (first == '0') {
        if (is_digit(peek_or_null())) throw peek_error(std::string(kInvalidNumber));
    } else if (first >= '1' && first <= '9') {
        significand = static_cast<uint64_t>(first - '0');
        while (is_digit(peek_or_null())) {
            auto digit = static_cast<uint64_t>(peek_or_null() - '0');
            // Stops before the significand would pass UINT64_MAX: 18446744073709551615 stays an
            // integer, while 18446744073709551616 switches to floating point with its remaining
            // digits skipped.
            if (significand > (UINT64_MAX - digit) / 10) {
                // Too long for an integer: the rest is read as a floating-point number.
                is_float = true;
                while (is_digit(peek_or_null())) eat_char();
                break;
            }
            significand = significand * 10 + digit;
            eat_char();
        }
    } else {
        throw error(std::string(kInvalidNumber));
    }
    // A fraction needs at least one digit after the point, so "1." fails as an invalid number, or
    // as EOF if the text ends there.
    if (peek_or_null() == '.') {
        is_float = true;
        eat_char();
        if (!is_digit(peek_or_null())) {
            throw peek_error(std::string(at_end() ? kEofValue : kInvalidNumber));
        }
        while (is_digit(peek_or_null())) eat_char();
    }
    // An exponent needs at least one digit after an optional sign, so "1e" and "1e+" fail.
    if (peek_or_null() == 'e' || peek_or_null() == 'E') {
        is_float = true;
        eat_char();
        if (peek_or_null() == '+' || peek_or_null() == '-') eat_char();
        if (index_ >= text_.size()) throw error(std::string(kEofValue));
        if (!is_digit(text_[index_++])) throw error(std::string(kInvalidNumber));
        while (is_digit(peek_or_null())) eat_char();
    }
    Number number;
    // For numbers without a fraction or exponent, a non-negative value is always U64, so I64 only
    // ever holds a negative value.
    if (!is_float) {
        if (positive) {
            number.kind = Number::Kind::U64;
            number.u64 = significand;
            return number;
        }
        // "-0" and magnitudes beyond the signed range are floating point.
        if (significand != 0 && significand <= uint64_t{1} << 63) {
            number.kind = Number::Kind::I64;
            // 2^63 maps to INT64_MIN directly, because it does not fit in a positive int64_t and
            // cannot be negated after the cast.
            number.i64 =
                significand == uint64_t{1} << 63 ? INT64_MIN : -static_cast<int64_t>(significand);
            return number;
        }
        number.kind = Number::Kind::F64;
        number.f64 = -static_cast<double>(significand);
        return number;
    }
    // Floats are converted from the exact token text, not from the significand; a magnitude beyond
    // double range, such as 1e400, fails as out of range.
    double value = to_double(text_.substr(start, index_ - start));
    if (std::isinf(value)) throw error("number out of range");
    number.kind = Number::Kind::F64;
    number.f64 = value;
    return number;
}

// Reads any value into a Content tree, for members whose meaning depends on a tag not yet seen;
// errors get the cursor's position before they leave.
Content Cursor::parse_content() {
    auto peek = parse_whitespace();
    if (!peek) throw peek_error(std::string(kEofValue));
    Content value;
    try {
        switch (*peek) {
            case 'n':
                eat_char();
                parse_ident("ull");
                value.type = Content::Type::Null;
                break;
            case 't':
                eat_char();
                parse_ident("rue");
                value.type = Content::Type::Bool;
                value.boolean = true;
                break;
            case 'f':
                eat_char();
                parse_ident("alse");
                value.type = Content::Type::Bool;
                break;
            case '"':
                eat_char();
                value.type = Content::Type::String;
                value.string = parse_str();
                break;
            // Closes the array even after a failed element, keeping the first error; the object
            // case below follows the same pattern, as does Reader::container.
            case '[': {
                enter_nested();
                eat_char();
                value.type = Content::Type::Seq;
                std::optional<JsonError> failure;
                try {
                    bool first = true;
                    while (next_element(first)) value.seq.push_back(parse_content());
                } catch (JsonError& e) {
                    failure = std::move(e);
                }
                leave_nested();
                try {
                    end_seq();
                } catch (JsonError& e) {
                    if (!failure) failure = std::move(e);
                }
                if (failure) throw *failure;
                break;
            }
            case '{': {
                enter_nested();
                eat_char();
                value.type = Content::Type::Map;
                std::optional<JsonError> failure;
                try {
                    bool first = true;
                    while (next_key(first)) {
                        eat_char();
                        std::string key = parse_str();
                        parse_object_colon();
                        // Keys are kept in text order and duplicates are kept as well; refusing
                        // them is left to whatever reads the Content.
                        value.map.emplace_back(std::move(key), parse_content());
                    }
                } catch (JsonError& e) {
                    failure = std::move(e);
                }
                leave_nested();
                try {
                    end_map();
                } catch (JsonError& e) {
                    if (!failure) failure = std::move(e);
                }
                if (failure) throw *failure;
                break;
            }
            default:
                if (*peek == '-' || is_digit(*peek)) {
                    bool positive = *peek != '-';
                    if (!positive) eat_char();
                    Number number = parse_integer(positive);
                    switch (number.kind) {
                        case Number::Kind::U64:
                            value.type = Content::Type::U64;
                            value.u64 = number.u64;
                            break;
                        case Number::Kind::I64:
                            value.type = Content::Type::I64;
                            value.i64 = number.i64;
                            break;
                        case Number::Kind::F64:
                            value.type = Content::Type::F64;
                            value.f64 = number.f64;
                            break;
                    }
                } else {
                    throw peek_error(std::string(kExpectedValue));
                }
        }
    } catch (JsonError& e) {
        fix_position(e);
        throw;
    }
    return value;
}

// Builds an invalid-type error for the value ahead and returns it without throwing. A scalar is
// consumed so its value can be quoted, e.g. true against "a sequence" gives "invalid type: boolean
// `true`, expected a sequence"; arrays and objects are named but not consumed. A malformed scalar
// throws its own error instead.
JsonError Cursor::peek_invalid_type(std::string_view expected) {
    std::string what;
    auto peek = parse_whitespace();
    char c = peek.value_or('\0');
    if (c == 'n') {
        eat_char();
        parse_ident("ull");
        what = "null";
    } else if (c == 't') {
        eat_char();
        parse_ident("rue");
        what = "boolean `true`";
    } else if (c == 'f') {
        eat_char();
        parse_ident("alse");
        what = "boolean `false`";
    } else if (c == '-' || is_digit(c)) {
        if (c == '-') eat_char();
        what = number_unexpected(parse_integer(c != '-'));
    } else if (c == '"') {
        eat_char();
        what = "string " + quoted(parse_str());
    } else if (c == '[') {
        what = "sequence";
    } else if (c == '{') {
        what = "map";
    } else {
        return peek_error(std::string(kExpectedValue));
    }
    JsonError e{"invalid type: " + what + ", expected " + std::string(expected), std::nullopt};
    fix_position(e);
    return e;
}

// Consumes the closing bracket. A comma here means values were left over: followed by ']' it is
// reported as a trailing comma, otherwise as trailing characters.
void Cursor::end_seq() {
    auto peek = parse_whitespace();
    if (!peek) throw peek_error(std::string(kEofList));
    if (*peek == ']') {
        eat_char();
        return;
    }
    if (*peek == ',') {
        eat_char();
        auto next = parse_whitespace();
        throw peek_error(next == ']' ? "trailing comma" : "trailing characters");
    }
    throw peek_error("trailing characters");
}

// Consumes the closing brace; a comma here is reported as a trailing comma.
void Cursor::end_map() {
    auto peek = parse_whitespace();
    if (!peek) throw peek_error(std::string(kEofObject));
    if (*peek == '}') {
        eat_char();
        return;
    }
    throw peek_error(*peek == ',' ? "trailing comma" : "trailing characters");
}

void Cursor::parse_object_colon() {
    auto peek = parse_whitespace();
    if (!peek) throw peek_error(std::string(kEofObject));
    if (*peek != ':') throw peek_error("expected `:`");
    eat_char();
}

// Only whitespace may remain after the top-level value.
void Cursor::end() {
    if (parse_whitespace()) throw peek_error("trailing characters");
}

// Call before each element with `first` starting true. It returns false at ']' without consuming
// it, leaving that to end_seq, and after the first element a comma must come and is consumed
// before the next value.
bool Cursor::next_element(bool& first) {
    auto peek = parse_whitespace();
    if (!peek) throw peek_error(std::string(kEofList));
    if (*peek == ']') return false;
    if (!first) {
        if (*peek != ',') throw peek_error("expected `,` or `]`");
        eat_char();
        peek = parse_whitespace();
        if (!peek) throw peek_error(std::string(kEofValue));
        if (*peek == ']') throw peek_error("trailing comma");
    }
    first = false;
    return true;
}

// Works like next_element, but for objects; when it returns true the cursor stands on the key's
// opening quote, which the caller consumes.
bool Cursor::next_key(bool& first) {
    auto peek = parse_whitespace();
    if (!peek) throw peek_error(std::string(kEofObject));
    if (*peek == '}') return false;
    if (!first) {
        if (*peek != ',') throw peek_error("expected `,` or `}`");
        eat_char();
        peek = parse_whitespace();
        if (!peek) throw peek_error(std::string(kEofValue));
        if (*peek == '}') throw peek_error("trailing comma");
    }
    first = false;
    if (*peek != '"') throw peek_error("key must be a string");
    return true;
}

}  // namespace ostrel::model::json
