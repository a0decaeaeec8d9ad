#pragma once
// The API profiles area: profiles per agent tool and workspace in `api_profiles`, their
// activation, and applying them to Claude Code's own files. It never leaves a login readable
// by others, never rewrites a file of another tool it could not read as a JSON object, and
// never logs a key or a credential.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/agent_tools.h"
#include "core/error.h"

namespace tarnlex::api_config {

inline constexpr std::string_view kLogTarget = "tarnlex_lib::services::api_config";
inline constexpr std::string_view kCommandsLogTarget = "tarnlex_lib::commands::api_config";

using core::kClaudeCode;
inline constexpr std::string_view kLocalWorkspace = "local";
inline constexpr std::string_view kAuthApiKey = "api_key";
inline constexpr std::string_view kAuthOAuth = "oauth";
inline constexpr std::string_view kAuthToken = "auth_token";
inline constexpr std::string_view kAuthAuto = "auto";
inline constexpr std::string_view kOAuthProvider = "anthropic-oauth";

// One stored profile of an agent tool in a workspace; `api_key` is the plain key (empty when
// the stored one cannot be opened), `oauth_payload` the sealed login exactly as stored.
struct ApiProfile {
    std::string id;
    std::string name;
    std::string provider;
    std::string api_key;
    std::string base_url;
    bool is_active = false;
    std::string tool_id;
    std::string model;
    bool use_proxy = false;
    std::string key_auth_type{kAuthAuto};
    std::string auth_type{kAuthApiKey};
    std::optional<std::string> oauth_payload;
    std::string workspace_id{kLocalWorkspace};
    std::string created_at;
    std::string updated_at;

    bool operator==(const ApiProfile&) const = default;
};

// What a listing for agents shows of a profile: the key and the OAuth payload are neither read nor
// opened, as they never leave the application.
struct ProfileHead {
    std::string id;
    std::string name;
    std::string provider;
    std::string base_url;
    bool is_active = false;
    std::string tool_id;
    std::string model;
    std::string key_auth_type{kAuthAuto};
    std::string auth_type{kAuthApiKey};
};

// A key profile as the page's form gives it, for every tool that keeps key profiles.
struct KeyProfileInput {
    std::string name, provider, api_key, base_url, model;
    bool use_proxy = false;
};

// The front-end and sync-file form: snake_case keys in field order.
nlohmann::ordered_json to_json(const ApiProfile& profile);
// Reads that form: unknown keys ignored; `key_auth_type`, `auth_type`, `oauth_payload` and
// `workspace_id` may be missing; any other missing key or a wrong type is an error.
Result<ApiProfile> api_profile_from_json(const nlohmann::json& value);

}  // namespace tarnlex::api_config
