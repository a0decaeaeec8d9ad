#pragma once
// Two small readers of credential texts and JSON members that the integrations share.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tarnlex::tool_config::opencode {

// The `refresh` member of a JSON object text when it is a string that is not blank (untrimmed);
// none for anything else.
std::optional<std::string> read_refresh_field(std::string_view credential_text);
// The member `key` of an object (none: no object) as a trimmed string, when it is one and not blank.
std::optional<std::string> json_str_field(const nlohmann::json* object, std::string_view key);

}  // namespace tarnlex::tool_config::opencode
