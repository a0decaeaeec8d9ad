#pragma once
// Decoding of command arguments: core's strict JSON decoders (core/json_decode.h) under the
// names the command layer uses, and records decoded by their own from_json.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_decode.h"

namespace tarnlex::ipc {

using core::decode_as;
using core::decode_bool;
using core::decode_bool_map;
using core::decode_f64;
using core::decode_i32;
using core::decode_i64;
using core::decode_string;
using core::decode_string_map;
using core::decode_strings;
using core::decode_u32s;
using core::decode_unsigned;
using core::decode_values;
using core::decode_variant;
using core::DecodeError;
using core::field;
using core::invalid_type;
using core::json_error_text;
using core::optional_field;
using core::unexpected_text;

// A record: a JSON object (or the array form a record may accept) decoded by the record's own
// from_json; anything else is "invalid type: ..., expected struct <name>".
template <class T>
Fallible<T> decode_record(const nlohmann::json& v, std::string_view name) {
    if (!v.is_object() && !v.is_array()) return std::unexpected(invalid_type(v, "struct " + std::string(name)));
    try {
        return v.get<T>();
    } catch (const DecodeError& e) {
        return std::unexpected(std::string(e.what()));
    } catch (const std::exception& e) {  // nlohmann's own, or the record's
        return std::unexpected(json_error_text(e));
    }
}

// An array of records; the first bad element fails the whole argument.
template <class T>
Fallible<std::vector<T>> decode_records(const nlohmann::json& v, std::string_view name) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) {
        out.push_back(TRY(decode_record<T>(e, name)));
    }
    return out;
}

}  // namespace tarnlex::ipc
