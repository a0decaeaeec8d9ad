/*
 * Turns parsed JSON values into C++ types and answers a mismatch with an error text. The decoders
 * test the stored kind before they call get, so nlohmann's own type exceptions do not arise here.
 * A wrong kind goes through invalid_type, which has unexpected_text name the value found; an
 * integer outside the wanted range gets an "invalid value" text instead. The list and map decoders
 * stop at the first element that does not fit and return its error, so a caller gets the whole
 * container or none of it.
 */
#include "core/json_decode.h"

#include <fmt/format.h>

#include "core/json_utils.h"

namespace tarnlex::core {
namespace {

using nlohmann::json;

std::string quoted(const json& v) { return dump_json(v, -1, JsonText::utf8_replaced); }

}  // namespace

// "[json.exception.type_error.302] type must be string" becomes "type must be string". A text
// without that prefix, or without "] " after it, stays whole. The view points into e's own text,
// so a copy is returned.
std::string json_error_text(const std::exception& e) {
    std::string_view text = e.what();
    if (text.starts_with("[json.exception.")) {
        if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    return std::string(text);
}

std::string unexpected_text(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return fmt::format("integer `{}`", dump_json(v));
        case json::value_t::number_float: return fmt::format("floating point `{}`", dump_json(v));
        case json::value_t::string: return "string " + quoted(v);
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        // Binary and discarded values end here.
        default: return "unexpected value";
    }
}

std::string invalid_type(const json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", unexpected_text(v), expected);
}

Fallible<std::string> decode_string(const json& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    return v.get<std::string>();
}

Fallible<bool> decode_bool(const json& v) {
    if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
    return v.get<bool>();
}

Fallible<std::uint64_t> decode_unsigned(const json& v, std::uint64_t max, std::string_view type) {
    // Tested first because is_number_integer is true for unsigned values too: read as int64,
    // 18446744073709551615 would come out as -1 and be refused as negative.
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n > max) return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, type));
        return n;
    }
    if (v.is_number_integer()) {  // only negative numbers are stored signed
        auto n = v.get<std::int64_t>();
        if (n < 0) return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, type));
        // A json built from a plain int is stored signed even when it is 5, so max is checked here
        // as well. The cast must follow the negative test, since -1 would turn into
        // 18446744073709551615.
        if (static_cast<std::uint64_t>(n) > max)
            return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, type));
        return static_cast<std::uint64_t>(n);
    }
    // Floats land here, whole ones included: 5.0 is a type error, not 5.
    return std::unexpected(invalid_type(v, type));
}

Fallible<std::int64_t> decode_i64(const json& v) {
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        // 9223372036854775808 is one past the limit; the cast below would make it negative.
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::unexpected(fmt::format("invalid value: integer `{}`, expected i64", n));
        return static_cast<std::int64_t>(n);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::unexpected(invalid_type(v, "i64"));
}

Fallible<std::int32_t> decode_i32(const json& v) {
    if (!v.is_number_integer()) return std::unexpected(invalid_type(v, "i32"));
    // The stored signedness picks the type compared in: 18446744073709551615 read as int64 would
    // be -1 and pass. So 2147483648 fails and -2147483648 passes.
    bool in_range = v.is_number_unsigned()
                        ? v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
                        : v.get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                              v.get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max();
    if (!in_range) return std::unexpected(fmt::format("invalid value: integer `{}`, expected i32", dump_json(v)));
    return static_cast<std::int32_t>(v.get<std::int64_t>());
}

Fallible<double> decode_f64(const json& v) {
    // Integers are accepted too: 5 gives 5.0, while those beyond 2^53 may be rounded.
    if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
    return v.get<double>();
}

Fallible<std::vector<std::string>> decode_strings(const json& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& e : v) {
        // The error names the element's value but not its index: ["a", 5] gives "invalid type:
        // integer `5`, expected a string".
        if (!e.is_string()) return std::unexpected(invalid_type(e, "a string"));
        out.push_back(e.get<std::string>());
    }
    return out;
}

// Checks only the outer array; elements of any kind, null included, are left for the caller to
// decode.
Fallible<std::vector<json>> decode_values(const json& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    return v.get<std::vector<json>>();
}

Fallible<std::map<std::string, std::string>> decode_string_map(const json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
    std::map<std::string, std::string> out;
    for (const auto& [key, value] : v.items()) {
        // A null value is an error here, not an absent entry.
        if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
        // An object's keys are already unique, so emplace drops nothing.
        out.emplace(key, value.get<std::string>());
    }
    return out;
}

Fallible<std::map<std::string, bool>> decode_bool_map(const json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
    std::map<std::string, bool> out;
    for (const auto& [key, value] : v.items()) {
        if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
        out.emplace(key, value.get<bool>());
    }
    return out;
}

Fallible<std::vector<std::uint32_t>> decode_u32s(const json& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<std::uint32_t> out;
    out.reserve(v.size());
    for (const auto& e : v) {
        auto n = TRY(decode_unsigned(e, std::numeric_limits<std::uint32_t>::max(), "u32"));
        // Lossless because of the limit passed above: 4294967296 has already been refused.
        out.push_back(static_cast<std::uint32_t>(n));
    }
    return out;
}

// {"a": null} is decoded as "a". The recursion goes one level at most, since the key it passes on
// is a string. An object of another shape gets the type error. Names match exactly, case included.
Fallible<std::string> decode_variant(const json& v, const std::vector<std::string>& variants) {
    // A unit variant may also come as an object whose one key is its name, holding null.
    if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) return decode_variant(v.begin().key(), variants);
    if (!v.is_string()) return std::unexpected(invalid_type(v, "string or map"));
    auto s = v.get<std::string>();
    for (const auto& name : variants)
        if (name == s) return s;
    std::string expected;
    if (variants.empty()) {
        return std::unexpected(fmt::format("unknown variant `{}`, there are no variants", s));
    } else if (variants.size() == 1) {
        expected = fmt::format("`{}`", variants[0]);
    } else if (variants.size() == 2) {
        expected = fmt::format("`{}` or `{}`", variants[0], variants[1]);
    } else {
        // Three or more names read "one of `a`, `b`, `c`", in the order the caller listed them.
        expected = "one of ";
        for (std::size_t i = 0; i < variants.size(); ++i)
            expected += fmt::format("{}`{}`", i == 0 ? "" : ", ", variants[i]);
    }
    return std::unexpected(fmt::format("unknown variant `{}`, expected {}", s, expected));
}

}  // namespace tarnlex::core
