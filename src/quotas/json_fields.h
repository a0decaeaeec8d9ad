#pragma once
// Field reading over the two JSON readers of the statistics: simdjson's DOM for the scans (a
// whole line validated, its UTF-8 included, by a parser each thread reuses) and nlohmann's for
// the plain reference reading and the odd line simdjson cannot hold. Both answer alike: a key
// given twice in one object means its last value, as JSON.parse in the tools that write these
// files reads it. Included by the statistics' sources only: simdjson stays out of every header
// other areas see.
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "core/json_utils.h"
#include "quotas/line_scan.h"
#include "quotas/local_day.h"

namespace tarnlex::quotas::json_fields {

using Fast = simdjson::dom::element;
using Plain = nlohmann::json;

// The member's value (the last one of a repeated key); none when absent or not an object.
inline std::optional<Fast> member(const Fast& object, std::string_view key) {
    simdjson::dom::object fields;
    if (object.get(fields) != simdjson::SUCCESS) return std::nullopt;
    std::optional<Fast> found;
    for (auto field : fields)
        if (field.key == key) found = field.value;
    return found;
}
inline const Plain* member(const Plain& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

inline std::optional<std::string_view> as_string(const Fast& value) {
    std::string_view text;
    if (value.get(text) != simdjson::SUCCESS) return std::nullopt;
    return text;
}
inline std::optional<std::string_view> as_string(const Plain& value) {
    if (!value.is_string()) return std::nullopt;
    return std::string_view(value.get_ref<const std::string&>());
}

// A non-negative integer; none for any other value (a float, a negative or a string).
inline std::optional<std::uint64_t> as_u64(const Fast& value) {
    if (value.type() == simdjson::dom::element_type::UINT64) return value.get_uint64().value_unsafe();
    if (value.type() != simdjson::dom::element_type::INT64) return std::nullopt;
    const std::int64_t n = value.get_int64().value_unsafe();
    if (n < 0) return std::nullopt;
    return static_cast<std::uint64_t>(n);
}
inline std::optional<std::uint64_t> as_u64(const Plain& value) {
    if (!value.is_number_unsigned()) return std::nullopt;
    return value.get<std::uint64_t>();
}

inline bool is_object(const Fast& value) { return value.is_object(); }
inline bool is_object(const Plain& value) { return value.is_object(); }

// Calls f with each element of an array; false when the value is not one.
template <class F>
bool for_each_element(const Fast& value, F&& f) {
    simdjson::dom::array items;
    if (value.get(items) != simdjson::SUCCESS) return false;
    for (auto item : items) f(Fast(item));
    return true;
}
template <class F>
bool for_each_element(const Plain& value, F&& f) {
    if (!value.is_array()) return false;
    for (const auto& item : value) f(item);
    return true;
}

// Member helpers along a path of keys.
template <class J>
std::optional<std::string_view> string_at(const J& object, std::string_view key) {
    auto v = member(object, key);
    return v ? as_string(*v) : std::nullopt;
}
template <class J>
std::optional<std::string_view> string_at(const J& object, std::string_view outer, std::string_view inner) {
    auto o = member(object, outer);
    return o ? string_at(*o, inner) : std::nullopt;
}
// The member as an unsigned integer, 0 when missing or not one.
template <class J>
std::uint64_t u64_at(const J& object, std::string_view key) {
    auto v = member(object, key);
    return v ? as_u64(*v).value_or(0) : 0;
}

// Parses one line with nlohmann (a discarded value when it is not JSON). A leading byte-order mark
// is refused as simdjson refuses it: inside a JSON-lines file it is a stray byte, not a marker.
inline Plain parse_plain(std::string_view line) {
    if (line.starts_with("\xEF\xBB\xBF")) return Plain(Plain::value_t::discarded);
    return core::parse_json(line);
}

// Parses one line with the thread's simdjson parser; the line must have kLineSlack readable
// bytes after it. A line simdjson refuses only for a number it cannot hold (above 64 bits) or for
// its nesting limit is parsed by nlohmann instead, so the two readers accept the same lines.
enum class ParseOutcome { Fast, NeedsPlain, Invalid };
inline ParseOutcome parse_fast(simdjson::dom::parser& parser, std::string_view line, Fast& out) {
    auto result = parser.parse(line.data(), line.size(), false);
    if (result.error() == simdjson::SUCCESS) {
        out = result.value_unsafe();
        return ParseOutcome::Fast;
    }
    if (result.error() == simdjson::NUMBER_ERROR || result.error() == simdjson::DEPTH_ERROR)
        return ParseOutcome::NeedsPlain;
    return ParseOutcome::Invalid;
}

// Parses one line the fast way (nlohmann where simdjson cannot hold it) and calls f with its root;
// nothing for a line that is not JSON.
template <class F>
void with_parsed_line(simdjson::dom::parser& parser, std::string_view line, F&& f) {
    Fast root;
    switch (parse_fast(parser, line, root)) {
        case ParseOutcome::Fast:
            f(static_cast<const Fast&>(root));
            break;
        case ParseOutcome::NeedsPlain:
            if (const Plain plain = parse_plain(line); !plain.is_discarded()) f(plain);
            break;
        case ParseOutcome::Invalid:
            break;
    }
}

// What a scanning thread keeps from file to file.
struct ScanScratch {
    ScanBuffer buffer;
    simdjson::dom::parser parser;
    LocalDayCache days;
};

}  // namespace tarnlex::quotas::json_fields
