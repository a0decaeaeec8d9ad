/*
 * Finds the account behind a saved Kimi login by going through two layers of JSON: the snapshot's
 * values are themselves JSON texts, and the token in one of them is a JWT whose claims name the
 * account. Each step gives none on unusable input.
 */
#include "quotas/kimi_identity.h"

#include <nlohmann/json.hpp>

#include "core/json_utils.h"
#include "core/jwt.h"
#include "core/text.h"

namespace tarnlex::quotas {
namespace {

// Trimming serves only the blank test; the text is returned with its spaces.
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

// A missing, blank or non-string "user_id" falls through to "sub".
std::optional<std::string> identity_of_token(const std::string& token) {
    const auto payload = core::jwt_claims(token);
    if (!payload || !payload->is_object()) return std::nullopt;
    if (auto id = non_blank_string(*payload, "user_id")) return id;
    return non_blank_string(*payload, "sub");
}

}  // namespace

std::optional<std::string> kimi_token_identity(std::string_view snapshot) {
    auto doc = core::parse_json(snapshot);
    if (!doc.is_object()) return std::nullopt;
    // The first usable token decides; a value that is no credential text at all ends the search.
    for (const auto& [name, value] : doc.items()) {
        if (!value.is_string()) return std::nullopt;
        // A text without a token is passed over, but the first token found is final: if it names
        // no account, later values are not tried.
        if (auto token = access_token_of(value.get<std::string>())) return identity_of_token(*token);
    }
    return std::nullopt;
}

}  // namespace tarnlex::quotas
