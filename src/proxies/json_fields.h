#pragma once
// Reading the loosely typed JSON the proxies translate: a lookup that finds the wrong type is
// simply skipped, never an exception.
#include <nlohmann/json.hpp>
#include <string>

#include "core/json_utils.h"

namespace tarnlex::proxies {

// The member of an object, or null (also when `object` is not an object).
inline const nlohmann::json* member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The text of a text value, else the fallback.
inline std::string text_or(const nlohmann::json* value, std::string fallback = {}) {
    return value && value->is_string() ? value->get<std::string>() : std::move(fallback);
}

// Compact JSON text, invalid UTF-8 replaced.
inline std::string compact_json(const nlohmann::json& value) {
    return core::dump_json(value, -1, core::JsonText::utf8_replaced);
}

}  // namespace tarnlex::proxies
