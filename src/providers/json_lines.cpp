#include "providers/json_lines.h"

#include "core/text.h"

namespace tarnlex::providers {

nlohmann::json parse_json_line(std::string_view line) {
    if (core::trim(line).empty()) return nullptr;
    auto value = nlohmann::json::parse(line, nullptr, false);
    return value.is_discarded() ? nlohmann::json() : value;
}

const std::string* string_member(const nlohmann::json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

}  // namespace tarnlex::providers
