/*
 * Turns JSON text into the model's runs, fault lists and per-proxy fault lists, reporting the
 * first problem as a message with a line and column. Reader pulls typed values straight from a
 * json::Cursor. Each record may be written as an object, with keys in any order, or as an array of
 * its values in declared order, and a variant is picked by the position of its name in a tag
 * table. A fault's "type" key may come anywhere among its keys, so its other members are first
 * buffered as json::Content and then decoded by the content_* helpers. Every helper throws
 * json::JsonError; an error thrown without a position gets the cursor's position on its way out,
 * and top_level turns it into a ReadError.
 */
#include "ostrel-model/json_reader.hpp"

#include <array>
#include <functional>

#include "ostrel-model/json_syntax.hpp"

namespace ostrel::model {

using json::Content;
using json::Cursor;
using json::JsonError;

namespace {

using Fields = std::span<const std::string_view>;

// Field names in declared order: a record's array form lists its values in this order, and the
// switch cases in Reader use these indexes.
constexpr std::array<std::string_view, 4> kRunFields{"schema_version", "name", "proxies", "phases"};
constexpr std::array<std::string_view, 4> kProxyFields{"name", "protocol", "listen", "upstream"};
constexpr std::array<std::string_view, 3> kPhaseFields{"name", "duration", "proxies"};
constexpr std::array<std::string_view, 2> kProxyFaultsFields{"proxy", "faults"};

// Tag tables: the index found here is cast straight to a model enum or picks a case in a switch,
// so each table's order must match the order of that enum or of those cases.
constexpr std::array<std::string_view, 2> kProtocolTags{"tcp", "udp"};
constexpr std::array<std::string_view, 3> kFlowTags{"to-upstream", "to-client", "both"};
constexpr std::array<std::string_view, 8> kDnsCaseTags{"delay",        "timeout",   "truncated",
                                                       "refused",      "serv-fail", "nx-domain",
                                                       "empty-answer", "random-a"};
constexpr std::array<std::string_view, 6> kFaultTags{"latency",   "jitter",           "bandwidth",
                                                     "blackhole", "connection-reset", "dns"};
constexpr std::array<std::string_view, 4> kDistributionTags{"normal", "pareto", "pareto-normal",
                                                            "uniform"};

// Fields of each fault variant, in declared order (the tag is not one of them).
constexpr std::array<std::string_view, 2> kLatencyFields{"flow", "distribution"};
constexpr std::array<std::string_view, 4> kJitterFields{"flow", "min_delay_ms", "max_delay_ms",
                                                        "probability"};
constexpr std::array<std::string_view, 2> kBandwidthFields{"flow", "bytes_per_second"};
constexpr std::array<std::string_view, 1> kBlackholeFields{"flow"};
constexpr std::array<std::string_view, 2> kConnectionResetFields{"flow", "probability"};
constexpr std::array<std::string_view, 2> kDnsFields{"case", "delay_ms"};
// Indexed by the fault tag found in kFaultTags, so entry 5 holds the Dns fields.
constexpr std::array<Fields, 6> kFaultFields{kLatencyFields,         kJitterFields,
                                             kBandwidthFields,       kBlackholeFields,
                                             kConnectionResetFields, kDnsFields};
// Used only to name the variant in "struct variant FaultSpec::..." error messages, in the same
// order as kFaultTags.
constexpr std::array<std::string_view, 6> kFaultVariantNames{
    "Latency", "Jitter", "Bandwidth", "Blackhole", "ConnectionReset", "Dns"};

constexpr std::array<std::string_view, 2> kNormalFields{"mean_ms", "stddev_ms"};
constexpr std::array<std::string_view, 2> kParetoFields{"shape", "scale_ms"};
constexpr std::array<std::string_view, 4> kParetoNormalFields{"pareto_shape", "pareto_scale_ms",
                                                              "normal_mean_ms", "normal_stddev_ms"};
constexpr std::array<std::string_view, 2> kUniformFields{"min_ms", "max_ms"};
// Indexed by the kDistributionTags index; every field of every distribution is a number, which
// lets distribution_variant keep them all in one array of four doubles.
constexpr std::array<Fields, 4> kDistributionFields{kNormalFields, kParetoFields,
                                                    kParetoNormalFields, kUniformFields};
constexpr std::array<std::string_view, 4> kDistributionVariantNames{"Normal", "Pareto",
                                                                    "ParetoNormal", "Uniform"};

// Linear search that returns names.size() as the not-found sentinel, which every caller checks
// before using the index.
size_t find_name(Fields names, std::string_view name) {
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return i;
    }
    return names.size();
}

// Builds the expected part of an invalid-length message, e.g. ("struct Proxy", 4) gives "struct
// Proxy with 4 elements", and a count of 1 gives "element".
std::string struct_length(std::string_view expecting, size_t fields) {
    return std::string(expecting) + " with " + std::to_string(fields) +
           (fields == 1 ? " element" : " elements");
}

// ---------------------------------------------------------------------------------------------
// Values buffered in a fault object. Errors here carry no position; the enclosing list gives
// them the position where it stands once the fault has been read.

double content_f64(const Content& value) {
    // Integers are accepted and widened, so "probability": 1 reads as 1.0. invalid_type throws, so
    // the default case returns nothing.
    switch (value.type) {
        case Content::Type::U64:
            return static_cast<double>(value.u64);
        case Content::Type::I64:
            return static_cast<double>(value.i64);
        case Content::Type::F64:
            return value.f64;
        default:
            json::invalid_type(json::unexpected(value), "f64");
    }
}

uint64_t content_u64(const Content& value) {
    switch (value.type) {
        case Content::Type::U64:
            return value.u64;
        case Content::Type::I64:
            // A negative I64 has the right kind but a wrong value, so it fails as "invalid value:
            // integer `-3`, expected u64", while a float fails as an invalid type.
            if (value.i64 >= 0) return static_cast<uint64_t>(value.i64);
            json::invalid_value(json::unexpected(value), "u64");
        default:
            json::invalid_type(json::unexpected(value), "u64");
    }
}

// A variant name read from a buffered string, or (as generated deserializers allow) its index.
size_t content_variant(const Content& value, Fields tags) {
    // A name is looked up in the tag table; an unknown one fails with the list of accepted names.
    if (value.type == Content::Type::String) {
        size_t index = find_name(tags, value.string);
        if (index == tags.size()) json::unknown_variant(value.string, tags);
        return index;
    }
    // An index must be below the table size: with four tags, 3 is accepted and 4 fails with
    // "expected variant index 0 <= i < 4".
    if (value.type == Content::Type::U64) {
        if (value.u64 < tags.size()) return value.u64;
        json::invalid_value(json::unexpected(value),
                            "variant index 0 <= i < " + std::to_string(tags.size()));
    }
    json::invalid_type(json::unexpected(value), "variant identifier");
}

// A unit-only enumeration: "both", or {"both": null}.
size_t content_unit_enum(const Content& value, Fields tags) {
    // The map form must hold exactly one entry whose value is null or []. For example, {"both":
    // null} and {"both": []} both give index 2 in kFlowTags, and {"both": 1} fails as an invalid
    // type.
    if (value.type == Content::Type::Map) {
        if (value.map.size() != 1) json::invalid_value("map", "map with a single key");
        const auto& [name, inner] = value.map.front();
        size_t index = find_name(tags, name);
        if (index == tags.size()) json::unknown_variant(name, tags);
        bool unit = inner.type == Content::Type::Null ||
                    (inner.type == Content::Type::Seq && inner.seq.empty());
        if (!unit) json::invalid_type(json::unexpected(inner), "unit");
        return index;
    }
    if (value.type == Content::Type::String) {
        size_t index = find_name(tags, value.string);
        if (index == tags.size()) json::unknown_variant(value.string, tags);
        return index;
    }
    json::invalid_type(json::unexpected(value), "string or map");
}

// Visits the fields of a struct variant held in buffered content, as a map or as an array
// in declared order; `read(field, value)` stores one field. Returns which fields were seen.
std::vector<bool> content_struct(const Content& value, std::string_view expecting, Fields fields,
                                 const std::function<void(size_t, const Content&)>& read) {
    // One flag per field: the array form sets every flag, and the map form sets only those
    // present, leaving missing keys for require_all.
    std::vector<bool> seen(fields.size(), false);
    if (value.type == Content::Type::Map) {
        for (const auto& [key, inner] : value.map) {
            size_t index = find_name(fields, key);
            if (index == fields.size()) json::unknown_field(key, fields);
            if (seen[index]) json::duplicate_field(fields[index]);
            read(index, inner);
            seen[index] = true;
        }
        return seen;
    }
    // The array form needs exactly fields.size() values. A short array fails at the first missing
    // index, e.g. one value for Jitter gives "invalid length 1, expected struct variant
    // FaultSpec::Jitter with 4 elements"; a long one fails only after all fields are read.
    if (value.type == Content::Type::Seq) {
        for (size_t i = 0; i < fields.size(); ++i) {
            if (i >= value.seq.size())
                json::invalid_length(i, struct_length(expecting, fields.size()));
            read(i, value.seq[i]);
            seen[i] = true;
        }
        if (value.seq.size() > fields.size()) {
            json::invalid_length(
                value.seq.size(),
                std::to_string(fields.size()) +
                    (fields.size() == 1 ? " element in sequence" : " elements in sequence"));
        }
        return seen;
    }
    json::invalid_type(json::unexpected(value), expecting);
}

// Reports the first missing field in declared order. The default SIZE_MAX matches no index, so
// then every field is required.
void require_all(const std::vector<bool>& seen, Fields fields, size_t optional = SIZE_MAX) {
    for (size_t i = 0; i < fields.size(); ++i) {
        if (!seen[i] && i != optional) json::missing_field(fields[i]);
    }
}

// The index is cast to TrafficFlow, so the order of kFlowTags decides the enumerator.
TrafficFlow content_flow(const Content& value) {
    return static_cast<TrafficFlow>(content_unit_enum(value, kFlowTags));
}

DelayDistribution distribution_variant(size_t tag, const Content& fields) {
    std::string expecting =
        "struct variant DelayDistribution::" + std::string(kDistributionVariantNames[tag]);
    // Only the first kDistributionFields[tag].size() slots are filled. require_all runs before any
    // construction, so no slot a case reads is still unset.
    std::array<double, 4> values{};
    auto seen = content_struct(fields, expecting, kDistributionFields[tag],
                               [&](size_t i, const Content& v) { values[i] = content_f64(v); });
    require_all(seen, kDistributionFields[tag]);
    switch (tag) {
        case 0:
            return {DelayDistribution::Normal{values[0], values[1]}};
        case 1:
            return {DelayDistribution::Pareto{values[0], values[1]}};
        case 2:
            return {DelayDistribution::ParetoNormal{values[0], values[1], values[2], values[3]}};
        default:
            return {DelayDistribution::Uniform{values[0], values[1]}};
    }
}

// The tag of a buffered tagged variant, and the rest of its content.
std::pair<size_t, Content> content_tagged(const Content& value, Fields tags,
                                          std::string_view expecting) {
    // In the map form the "type" entry is removed and the other entries keep their order, so
    // content_struct sees the variant's fields as a plain map.
    if (value.type == Content::Type::Map) {
        std::optional<size_t> tag;
        Content rest;
        rest.type = Content::Type::Map;
        for (const auto& [key, inner] : value.map) {
            if (key == "type") {
                if (tag) json::duplicate_field("type");
                tag = content_variant(inner, tags);
            } else {
                rest.map.emplace_back(key, inner);
            }
        }
        if (!tag) json::missing_field("type");
        return {*tag, std::move(rest)};
    }
    // In the array form the first element is the tag and the rest are the variant's fields in
    // order, e.g. ["uniform", 1, 5] leaves [1, 5].
    if (value.type == Content::Type::Seq) {
        if (value.seq.empty()) json::missing_field("type");
        size_t tag = content_variant(value.seq.front(), tags);
        Content rest;
        rest.type = Content::Type::Seq;
        rest.seq.assign(value.seq.begin() + 1, value.seq.end());
        return {tag, std::move(rest)};
    }
    json::invalid_type(json::unexpected(value), expecting);
}

DelayDistribution content_distribution(const Content& value) {
    auto [tag, rest] =
        content_tagged(value, kDistributionTags, "internally tagged enum DelayDistribution");
    return distribution_variant(tag, rest);
}

// Decodes a buffered fault body for the tag Reader::fault found. Each case fills a local variant
// through content_struct, checks that every required field was seen, and stores it in fault.kind.
FaultSpec fault_variant(size_t tag, const Content& fields) {
    std::string expecting = "struct variant FaultSpec::" + std::string(kFaultVariantNames[tag]);
    Fields names = kFaultFields[tag];
    FaultSpec fault;
    switch (tag) {
        case 0: {
            FaultSpec::Latency f;
            auto seen = content_struct(fields, expecting, names, [&](size_t i, const Content& v) {
                if (i == 0)
                    f.flow = content_flow(v);
                else
                    f.distribution = content_distribution(v);
            });
            require_all(seen, names);
            fault.kind = f;
            break;
        }
        case 1: {
            FaultSpec::Jitter f;
            auto seen = content_struct(fields, expecting, names, [&](size_t i, const Content& v) {
                if (i == 0)
                    f.flow = content_flow(v);
                else if (i == 1)
                    f.min_delay_ms = content_f64(v);
                else if (i == 2)
                    f.max_delay_ms = content_f64(v);
                else
                    f.probability = content_f64(v);
            });
            require_all(seen, names);
            fault.kind = f;
            break;
        }
        case 2: {
            FaultSpec::Bandwidth f;
            auto seen = content_struct(fields, expecting, names, [&](size_t i, const Content& v) {
                if (i == 0)
                    f.flow = content_flow(v);
                else
                    f.bytes_per_second = content_u64(v);
            });
            require_all(seen, names);
            fault.kind = f;
            break;
        }
        case 3: {
            FaultSpec::Blackhole f;
            auto seen = content_struct(fields, expecting, names,
                                       [&](size_t, const Content& v) { f.flow = content_flow(v); });
            require_all(seen, names);
            fault.kind = f;
            break;
        }
        case 4: {
            FaultSpec::ConnectionReset f;
            auto seen = content_struct(fields, expecting, names, [&](size_t i, const Content& v) {
                if (i == 0)
                    f.flow = content_flow(v);
                else
                    f.probability = content_f64(v);
            });
            require_all(seen, names);
            fault.kind = f;
            break;
        }
        // Tag 5, Dns: delay_ms (index 1) may be missing from a map or given as null, and either
        // way it keeps its default; the array form still needs both values, with null allowed.
        default: {
            FaultSpec::Dns f;
            auto seen = content_struct(fields, expecting, names, [&](size_t i, const Content& v) {
                if (i == 0) {
                    f.dns_case = static_cast<DnsCase>(content_unit_enum(v, kDnsCaseTags));
                } else if (v.type != Content::Type::Null) {
                    f.delay_ms = content_u64(v);
                }
            });
            require_all(seen, names, /*optional=*/1);
            fault.kind = f;
            break;
        }
    }
    return fault;
}

// ---------------------------------------------------------------------------------------------
// Typed reading straight from the text.

class Reader {
  public:
    // Each public read_* function builds a fresh Reader, and the cursor starts at the beginning of
    // the text.
    explicit Reader(std::string_view text) : cursor_(text) {}

    // Reads one value with `read`, then requires that only whitespace follows. The first JsonError
    // is given the cursor's position if it had none, and that byte offset is turned into a line
    // and column for the ReadError.
    template <typename T>
    std::expected<T, ReadError> top_level(T (Reader::*read)()) {
        try {
            T value = (this->*read)();
            cursor_.end();
            return value;
        } catch (JsonError& e) {
            cursor_.fix_position(e);
            auto [line, column] = cursor_.position(*e.at);
            return std::unexpected(ReadError{std::move(e.message), line, column});
        }
    }

    Run run() {
        Run run;
        read_struct("struct Run", kRunFields, SIZE_MAX, [&](size_t i) {
            switch (i) {
                case 0:
                    // Read as a u64 no greater than UINT32_MAX, so the cast cannot truncate;
                    // 4294967296 fails with "invalid value: integer `4294967296`, expected u32".
                    run.schema_version = static_cast<uint32_t>(unsigned_int("u32", UINT32_MAX));
                    break;
                case 1:
                    run.name = string();
                    break;
                case 2:
                    run.proxies = seq<Proxy>(&Reader::proxy);
                    break;
                default:
                    run.phases = seq<Phase>(&Reader::phase);
                    break;
            }
        });
        return run;
    }

    // Entry points for the other two top-level documents: a bare array of faults, and a bare array
    // of proxy-fault entries.
    std::vector<FaultSpec> fault_list() { return seq<FaultSpec>(&Reader::fault); }
    std::vector<ProxyFaults> proxy_faults_list() { return seq<ProxyFaults>(&Reader::proxy_faults); }

  private:
    // Runs `body` and gives an error without a position the one where the cursor then stands.
    template <typename F>
    auto positioned(F&& body) {
        try {
            return body();
        } catch (JsonError& e) {
            cursor_.fix_position(e);
            // The same object is rethrown with its position set, so outer positioned calls leave
            // it as it is.
            throw;
        }
    }

    // Runs the body of a container, then closes it even if the body failed: closing may
    // consume a separator, which moves the position a failure is reported at.
    template <typename F>
    void container(F&& body, void (Cursor::*close)()) {
        // Depth is counted before the opening bracket is consumed; enter_nested throws "recursion
        // limit exceeded" once the budget runs out.
        cursor_.enter_nested();
        cursor_.eat_char();
        std::optional<JsonError> failure;
        try {
            body();
        } catch (JsonError& e) {
            failure = std::move(e);
        }
        // The depth is restored before closing, whether or not the body failed.
        cursor_.leave_nested();
        try {
            (cursor_.*close)();
        } catch (JsonError& e) {
            // A closing error is kept only when the body succeeded, so the earlier problem in the
            // text is the one reported.
            if (!failure) failure = std::move(e);
        }
        if (failure) throw *failure;
    }

    char peek_value() {
        auto peek = cursor_.parse_whitespace();
        // Skips whitespace and returns the next character without consuming it; running out of
        // text is an EOF error.
        if (!peek) throw cursor_.peek_error("EOF while parsing a value");
        return *peek;
    }

    std::string string() {
        char peek = peek_value();
        return positioned([&] {
            // A value that is not a string is consumed and named in the message, e.g. 7 gives
            // "invalid type: integer `7`, expected a string".
            if (peek != '"') throw cursor_.peek_invalid_type("a string");
            cursor_.eat_char();
            return cursor_.parse_str();
        });
    }

    Cursor::Number number(std::string_view expecting) {
        char peek = peek_value();
        // The minus sign is consumed here because parse_integer(false) expects the cursor to stand
        // just past it.
        if (peek == '-') {
            cursor_.eat_char();
            return cursor_.parse_integer(false);
        }
        // Anything else, including a number written in quotes, is an invalid type.
        if (peek >= '0' && peek <= '9') return cursor_.parse_integer(true);
        throw cursor_.peek_invalid_type(expecting);
    }

    uint64_t unsigned_int(std::string_view expecting, uint64_t max) {
        return positioned([&]() -> uint64_t {
            Cursor::Number n = number(expecting);
            // Integers out of range are invalid values and floats are invalid types. I64 only
            // arises for negative numbers, so -1 fails as "invalid value: integer `-1`, expected
            // u32".
            switch (n.kind) {
                case Cursor::Number::Kind::U64:
                    if (n.u64 <= max) return n.u64;
                    json::invalid_value(json::number_unexpected(n), expecting);
                case Cursor::Number::Kind::I64:
                    json::invalid_value(json::number_unexpected(n), expecting);
                case Cursor::Number::Kind::F64:
                    json::invalid_type(json::number_unexpected(n), expecting);
            }
            return 0;
        });
    }

    template <typename T>
    std::vector<T> seq(T (Reader::*element)()) {
        char peek = peek_value();
        std::vector<T> items;
        positioned([&] {
            // Only an array counts as a sequence here; [] gives an empty vector.
            if (peek != '[') throw cursor_.peek_invalid_type("a sequence");
            container(
                [&] {
                    bool first = true;
                    while (cursor_.next_element(first)) items.push_back((this->*element)());
                },
                &Cursor::end_seq);
        });
        return items;
    }

    // A record as an object (any key order, unknown and duplicate keys refused) or as an array
    // of its values in declared order. `optional` is the index of a field that may be absent.
    void read_struct(std::string_view expecting, Fields fields, size_t optional,
                     const std::function<void(size_t)>& read_field) {
        char peek = peek_value();
        positioned([&] {
            // The array form takes exactly one value per field in declared order, so `optional`
            // plays no part here. Fewer values fail with invalid length, and an extra one is
            // reported by end_seq as trailing characters.
            if (peek == '[') {
                container(
                    [&] {
                        bool first = true;
                        for (size_t i = 0; i < fields.size(); ++i) {
                            if (!cursor_.next_element(first)) {
                                json::invalid_length(i, struct_length(expecting, fields.size()));
                            }
                            read_field(i);
                        }
                    },
                    &Cursor::end_seq);
            } else if (peek == '{') {
                container(
                    [&] {
                        std::vector<bool> seen(fields.size(), false);
                        bool first = true;
                        while (cursor_.next_key(first)) {
                            // next_key has checked that the key starts with a quote; this consumes
                            // that quote so that parse_str can read the key.
                            cursor_.eat_char();
                            std::string key = cursor_.parse_str();
                            size_t index = find_name(fields, key);
                            if (index == fields.size()) json::unknown_field(key, fields);
                            // Checked before the colon is read, so the error is raised with the
                            // cursor just after the repeated key.
                            if (seen[index]) json::duplicate_field(fields[index]);
                            cursor_.parse_object_colon();
                            read_field(index);
                            seen[index] = true;
                        }
                        // Missing fields are reported only once the closing brace is reached,
                        // after every present key has been read.
                        require_all(seen, fields, optional);
                    },
                    &Cursor::end_map);
            } else {
                throw cursor_.peek_invalid_type(expecting);
            }
        });
    }

    Proxy proxy() {
        Proxy proxy;
        read_struct("struct Proxy", kProxyFields, SIZE_MAX, [&](size_t i) {
            switch (i) {
                case 0:
                    proxy.name = string();
                    break;
                case 1:
                    proxy.protocol = protocol();
                    break;
                case 2:
                    proxy.listen = string();
                    break;
                default:
                    proxy.upstream = string();
                    break;
            }
        });
        return proxy;
    }

    // "tcp", or {"tcp": null}.
    TransportProtocol protocol() {
        auto variant = [&] { return static_cast<TransportProtocol>(tag(kProtocolTags)); };
        char peek = peek_value();
        // Bare string form.
        if (peek == '"') return variant();
        // The map form is parsed by hand: one key, a colon, null, then the closing brace. A second
        // key makes the closing check fail with "expected value".
        if (peek != '{') throw cursor_.peek_error("expected value");
        cursor_.enter_nested();
        cursor_.eat_char();
        TransportProtocol value = variant();
        cursor_.parse_object_colon();
        positioned([&] {
            // Only null counts as the unit value here, while content_unit_enum also accepts [];
            // {"tcp": 0} fails as an invalid type.
            if (peek_value() != 'n') throw cursor_.peek_invalid_type("unit");
            cursor_.eat_char();
            cursor_.parse_ident("ull");
        });
        cursor_.leave_nested();
        auto close = cursor_.parse_whitespace();
        if (!close) throw cursor_.error("EOF while parsing an object");
        if (*close != '}') throw cursor_.error("expected value");
        cursor_.eat_char();
        return value;
    }

    Phase phase() {
        Phase phase;
        // Field 1, duration, may be left out of an object.
        read_struct("struct Phase", kPhaseFields, 1, [&](size_t i) {
            switch (i) {
                case 0:
                    phase.name = string();
                    break;
                case 1:
                    phase.duration = duration();
                    break;
                default:
                    phase.proxies = seq<ProxyFaults>(&Reader::proxy_faults);
                    break;
            }
        });
        return phase;
    }

    std::optional<HumanDuration> duration() {
        // A null gives no duration, as does a missing key. Any other value must be a string that
        // HumanDuration::parse accepts; its error text becomes the message, which gets no position
        // until an enclosing positioned call adds one.
        if (peek_value() == 'n') {
            cursor_.eat_char();
            cursor_.parse_ident("ull");
            return std::nullopt;
        }
        auto parsed = HumanDuration::parse(string());
        if (!parsed) json::fail(parsed.error());
        return std::move(*parsed);
    }

    ProxyFaults proxy_faults() {
        ProxyFaults entry;
        read_struct("struct ProxyFaults", kProxyFaultsFields, SIZE_MAX, [&](size_t i) {
            if (i == 0)
                entry.proxy = string();
            else
                entry.faults = seq<FaultSpec>(&Reader::fault);
        });
        return entry;
    }

    // A variant tag read from the text.
    size_t tag(Fields tags) {
        // From the text only a quoted name is accepted, not the numeric index that buffered
        // content allows.
        char peek = peek_value();
        return positioned([&] {
            if (peek != '"') throw cursor_.peek_invalid_type("variant identifier");
            cursor_.eat_char();
            std::string name = cursor_.parse_str();
            size_t index = find_name(tags, name);
            if (index == tags.size()) json::unknown_variant(name, tags);
            return index;
        });
    }

    // The tag of a fault may stand anywhere among its keys, so the other keys are buffered
    // until the object ends; then the variant's fields are read from the buffer.
    FaultSpec fault() {
        char peek = peek_value();
        size_t variant = 0;
        Content rest;
        positioned([&] {
            if (peek == '{') {
                rest.type = Content::Type::Map;
                container(
                    [&] {
                        std::optional<size_t> found;
                        bool first = true;
                        while (cursor_.next_key(first)) {
                            cursor_.eat_char();
                            std::string key = cursor_.parse_str();
                            // The tag is parsed at once with tag(), while every other member is
                            // buffered whole. Duplicate or unknown keys other than "type" pass
                            // here and are refused later by content_struct.
                            if (key == "type") {
                                if (found) json::duplicate_field("type");
                                cursor_.parse_object_colon();
                                found = tag(kFaultTags);
                            } else {
                                cursor_.parse_object_colon();
                                rest.map.emplace_back(std::move(key), cursor_.parse_content());
                            }
                        }
                        // Checked once the object has ended, so "type" may be the last key.
                        if (!found) json::missing_field("type");
                        variant = *found;
                    },
                    &Cursor::end_map);
            } else if (peek == '[') {
                rest.type = Content::Type::Seq;
                container(
                    [&] {
                        bool first = true;
                        // An empty array has no tag, so [] fails with missing field `type`.
                        if (!cursor_.next_element(first)) json::missing_field("type");
                        variant = tag(kFaultTags);
                        while (cursor_.next_element(first)) {
                            rest.seq.push_back(cursor_.parse_content());
                        }
                    },
                    &Cursor::end_seq);
            } else {
                throw cursor_.peek_invalid_type("internally tagged enum FaultSpec");
            }
        });
        // Decoded after the closing bracket is consumed; errors from here carry no position until
        // an enclosing positioned call gives them one.
        return fault_variant(variant, rest);
    }

    Cursor cursor_;
};

}  // namespace

std::string ReadError::display() const {
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Each call reads one complete document, and any text other than whitespace after it fails.
std::expected<Run, ReadError> read_run(std::string_view text) {
    return Reader(text).top_level(&Reader::run);
}

std::expected<std::vector<FaultSpec>, ReadError> read_fault_list(std::string_view text) {
    return Reader(text).top_level(&Reader::fault_list);
}

std::expected<std::vector<ProxyFaults>, ReadError> read_proxy_faults(std::string_view text) {
    return Reader(text).top_level(&Reader::proxy_faults_list);
}

}  // namespace ostrel::model
