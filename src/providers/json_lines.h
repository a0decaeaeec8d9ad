#pragma once
// Reading one record of another tool's JSON-lines file without exceptions.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarnlex::providers {

// The line's value; null for a blank line or one that is not JSON.
nlohmann::json parse_json_line(std::string_view line);

// obj[key] when obj is an object and the member is a string, else null.
const std::string* string_member(const nlohmann::json& obj, std::string_view key);

}  // namespace tarnlex::providers
