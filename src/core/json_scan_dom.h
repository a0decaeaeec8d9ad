#pragma once
// The document of a JSON object built by the strict scan alone (see parse_json_scanned).
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace tarnlex::core {

// The object as parse_json builds it, its strings checked as UTF-8 on the way; none when the
// scan leaves the text to the parser (not an object, invalid JSON or UTF-8, deep nesting, a
// number the parser reads its own way). A text it takes is therefore valid UTF-8 as a whole.
std::optional<nlohmann::json> scan_json_object(std::string_view text);

}  // namespace tarnlex::core
