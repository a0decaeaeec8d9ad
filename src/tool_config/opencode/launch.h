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

namespace tarnlex::database {
class Database;
}

namespace tarnlex::tool_config::opencode {

// {mode, hasApiKey, hasEnvApiKey, hasProfileApiKey, activeProfileName, activeProvider}; the
// environment counts only on the workspace "local".
Fallible<nlohmann::ordered_json> auth_status(database::Database& db, std::string_view workspace_id);

// The base-URL variable OpenCode reads for a provider (lower-cased): ANTHROPIC_BASE_URL,
// OPENAI_BASE_URL, AZURE_OPENAI_ENDPOINT, OLLAMA_HOST; OPENAI_BASE_URL for every other one.
std::string_view base_url_env(std::string_view provider);

Fallible<std::map<std::string, std::string>> active_env(database::Database& db);
Fallible<std::optional<std::string>> active_model(database::Database& db);

// A tool's profiles in the workspace "local", oldest first.
Fallible<std::vector<api_config::ApiProfile>> list_local_tool_profiles(database::Database& db, std::string_view tool_id);

}  // namespace tarnlex::tool_config::opencode
