#pragma once
// What the terminal that starts OpenCode needs: how OpenCode is authenticated in a workspace, and
// the active local profile's environment and model reference (__OPENCODE_PROFILE_MODEL__). A
// Claude-reuse profile copies the Claude Code login into auth.json on the way; a failed copy is
// logged and never stops the launch.
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_config/api_profile.h"
#include "core/error.h"
#include "core/record_json.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::tool_config::opencode {

// Which key OpenCode runs on: "api_key" (the active profile's), "env_api_key" or "none".
struct AuthStatus {
    std::string mode;
    bool has_api_key = false;
    bool has_env_api_key = false;
    bool has_profile_api_key = false;
    std::optional<std::string> active_profile_name;
    std::optional<std::string> active_provider;
};
constexpr auto fields_of(const AuthStatus*) {
    using R = AuthStatus;
    return std::tuple{core::field("mode", &R::mode), core::field("hasApiKey", &R::has_api_key),
                      core::field("hasEnvApiKey", &R::has_env_api_key),
                      core::field("hasProfileApiKey", &R::has_profile_api_key),
                      core::field("activeProfileName", &R::active_profile_name),
                      core::field("activeProvider", &R::active_provider)};
}
nlohmann::ordered_json to_json(const AuthStatus& status);
// The environment counts only on the workspace "local".
Fallible<AuthStatus> auth_status(database::Database& db, std::string_view workspace_id);

// The base-URL variable OpenCode reads for a provider (lower-cased): ANTHROPIC_BASE_URL,
// OPENAI_BASE_URL, AZURE_OPENAI_ENDPOINT, OLLAMA_HOST; OPENAI_BASE_URL for every other one.
std::string_view base_url_env(std::string_view provider);

Fallible<std::map<std::string, std::string>> active_env(database::Database& db);
Fallible<std::optional<std::string>> active_model(database::Database& db);

// A tool's profiles in the workspace "local", oldest first.
Fallible<std::vector<api_config::ApiProfile>> list_local_tool_profiles(database::Database& db, std::string_view tool_id);

}  // namespace tarnlex::tool_config::opencode
