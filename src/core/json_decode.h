#pragma once
// Strict decoding of JSON values by kind, with the decoder's wording of every mismatch
// ("invalid type: string \"x\", expected u32"): command arguments, records and the files of
// other tools read field by field.
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.h"

namespace tarnlex::core {

// Thrown by a record's from_json for a field that does not decode; the text reaches the caller.
struct DecodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The text of a nlohmann or decode exception without nlohmann's "[json.exception.x.n] " prefix.
std::string json_error_text(const std::exception& e);

// How a found value is named in a mismatch: "string \"x\"", "integer `5`", "null", "map".
std::string unexpected_text(const nlohmann::json& value);
// "invalid type: <found>, expected <wanted>".
std::string invalid_type(const nlohmann::json& value, std::string_view expected);

Fallible<std::string> decode_string(const nlohmann::json& v);
Fallible<bool> decode_bool(const nlohmann::json& v);
// A JSON integer in [0, max]; a fraction is a type error, a value outside the range a value error.
Fallible<std::uint64_t> decode_unsigned(const nlohmann::json& v, std::uint64_t max, std::string_view type);
Fallible<std::int64_t> decode_i64(const nlohmann::json& v);
Fallible<std::int32_t> decode_i32(const nlohmann::json& v);
Fallible<double> decode_f64(const nlohmann::json& v);
Fallible<std::vector<std::string>> decode_strings(const nlohmann::json& v);
Fallible<std::vector<nlohmann::json>> decode_values(const nlohmann::json& v);
Fallible<std::map<std::string, std::string>> decode_string_map(const nlohmann::json& v);
Fallible<std::map<std::string, bool>> decode_bool_map(const nlohmann::json& v);
Fallible<std::vector<std::uint32_t>> decode_u32s(const nlohmann::json& v);
// One of a fixed list of strings: "unknown variant `x`, expected `a` or `b`".
Fallible<std::string> decode_variant(const nlohmann::json& v, const std::vector<std::string>& variants);

// A value of a type named by its C++ type, with the default type names (u16, u32, u64, i32, i64, f64).
template <class T>
Fallible<T> decode_as(const nlohmann::json& v) {
    if constexpr (std::is_same_v<T, std::string>) {
        return decode_string(v);
    } else if constexpr (std::is_same_v<T, bool>) {
        return decode_bool(v);
    } else if constexpr (std::is_same_v<T, std::uint16_t> || std::is_same_v<T, std::uint32_t> ||
                         std::is_same_v<T, std::uint64_t>) {
        constexpr std::string_view name = sizeof(T) == 2 ? "u16" : sizeof(T) == 4 ? "u32" : "u64";
        auto r = TRY(decode_unsigned(v, std::numeric_limits<T>::max(), name));
        return static_cast<T>(r);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return decode_i64(v);
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        return decode_i32(v);
    } else if constexpr (std::is_same_v<T, double>) {
        return decode_f64(v);
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        return decode_strings(v);
    } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
        return decode_string_map(v);
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
        return v;
    } else {
        static_assert(sizeof(T) == 0, "decode_as: no decoder for this type; decode it in a record");
    }
}

// For a record's from_json: the member name, which must be present (null only where T accepts it).
template <class T>
T field(const nlohmann::json& object, std::string_view name) {
    auto it = object.find(name);
    if (it == object.end()) throw DecodeError("missing field `" + std::string(name) + "`");
    auto r = decode_as<T>(*it);
    if (!r) throw DecodeError(std::move(r).error());
    return *std::move(r);
}

// For a record's from_json: the member name; absent and null give none.
template <class T>
std::optional<T> optional_field(const nlohmann::json& object, std::string_view name) {
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) return std::nullopt;
    auto r = decode_as<T>(*it);
    if (!r) throw DecodeError(std::move(r).error());
    return *std::move(r);
}

}  // namespace tarnlex::core
