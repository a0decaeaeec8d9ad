/*
 * Picks one string out of JSON and turns every unusable shape, from a wrong type to a blank value,
 * into none, so callers need a single test.
 */
#include "tool_config/opencode/fields.h"

#include "core/json_utils.h"
#include "core/text.h"

namespace tarnlex::tool_config::opencode {

std::optional<std::string> read_refresh_field(std::string_view credential_text) {
    const auto doc = core::parse_json(credential_text);
    if (!doc.is_object()) return std::nullopt;
    auto refresh = doc.find("refresh");
    // Blankness is only tested: a token stored as " x " is returned with its spaces.
    if (refresh == doc.end() || !refresh->is_string() || core::is_blank(refresh->get_ref<const std::string&>()))
        return std::nullopt;
    return refresh->get<std::string>();
}

// A null pointer is accepted, so the result of a lookup that found nothing can be passed straight
// in.
std::optional<std::string> json_str_field(const nlohmann::json* object, std::string_view key) {
    if (!object || !object->is_object()) return std::nullopt;
    auto member = object->find(key);
    if (member == object->end() || !member->is_string()) return std::nullopt;
    std::string trimmed = core::trim(member->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

}  // namespace tarnlex::tool_config::opencode
