#include "quotas/kimi_identity.h"

#include <nlohmann/json.hpp>

#include "core/json_utils.h"
#include "core/strict_base64.h"
#include "core/text.h"

namespace tarnlex::quotas {
namespace {

std::optional<std::string> non_blank_string(const nlohmann::json& payload, const char* key) {
    auto it = payload.find(key);
    if (it == payload.end() || !it->is_string()) return std::nullopt;
    auto text = it->get<std::string>();
    if (core::trim(text).empty()) return std::nullopt;
    return text;
}

// The credential's non-blank access token, or none.
std::optional<std::string> access_token_of(const std::string& file_text) {
    auto doc = core::parse_json(file_text);
    if (!doc.is_object()) return std::nullopt;
    return non_blank_string(doc, "access_token");
}

std::optional<std::string> identity_of_token(const std::string& token) {
    auto payload_text = jwt_payload(token);
    if (!payload_text) return std::nullopt;
    auto payload = core::parse_json(*payload_text);
    if (!payload.is_object()) return std::nullopt;
    if (auto id = non_blank_string(payload, "user_id")) return id;
    return non_blank_string(payload, "sub");
}

}  // namespace

std::optional<std::string> jwt_payload(std::string_view token) {
    const auto first = token.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    const auto second = token.find('.', first + 1);
    std::string text(token.substr(first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1));
    for (char& c : text) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
    }
    while (text.size() % 4 != 0) text += '=';
    auto bytes = core::base64::decode(text);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

std::optional<std::string> kimi_token_identity(std::string_view snapshot) {
    auto doc = core::parse_json(snapshot);
    if (!doc.is_object()) return std::nullopt;
    // The first usable token decides; a value that is no credential text at all ends the search.
    for (const auto& [name, value] : doc.items()) {
        if (!value.is_string()) return std::nullopt;
        if (auto token = access_token_of(value.get<std::string>())) return identity_of_token(*token);
    }
    return std::nullopt;
}

}  // namespace tarnlex::quotas
