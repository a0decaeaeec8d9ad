/*
 * Works out what the active OpenCode profile means for a launch: its environment, its model, and
 * whether a key is available at all. active_env and active_model both start from launch_profile
 * and build the model with model_reference, so they agree on the profile and the model as long as
 * the stored profiles do not change in between. auth_status looks up the active profile of the
 * given workspace instead. For a Claude-reuse profile, active_env also writes the Claude login
 * into auth.json, so calling it is more than a read.
 */
#include "tool_config/opencode/launch.h"

#include <fmt/ranges.h>

#include "api_config/profile_store.h"
#include "api_config/provider_env.h"
#include "core/child_env.h"
#include "core/error.h"
#include "core/log.h"
#include "core/record_type_of.h"
#include "core/text.h"
#include "tool_config/opencode/auth_file.h"
#include "tool_config/opencode/gateway.h"
#include "tool_config/profiles.h"

namespace tarnlex::tool_config::opencode {
namespace {

constexpr std::string_view kLaunchLogTarget = "tarnlex_lib::commands::opencode_config";
// One non-empty variable is enough, so the order has no effect. The list decides only what
// auth_status reports; active_env takes its variable name from provider_key_env.
constexpr const char* kEnvKeyVariables[] = {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GOOGLE_API_KEY", "DEEPSEEK_API_KEY"};

bool env_has_key() {
    // A variable that is set but empty counts as absent.
    for (const char* name : kEnvKeyVariables)
        if (auto value = core::child_env_var(name); value && !value->empty()) return true;
    return false;
}

// The active local profile, else the first local one marked active (a listing error counts as none).
Fallible<std::optional<api_config::ApiProfile>> launch_profile(database::Database& db) {
    // A failure of this lookup is returned to the caller; only the listing below is treated as
    // optional.
    if (auto active = TRY(active_local_profile(db, kOpenCode))) return active;
    auto listed = list_local_tool_profiles(db, kOpenCode);
    if (!listed) return std::optional<api_config::ApiProfile>();
    for (auto& profile : *listed)
        if (profile.is_active) return std::optional<api_config::ApiProfile>(std::move(profile));
    return std::optional<api_config::ApiProfile>();
}

}  // namespace

nlohmann::ordered_json to_json(const AuthStatus& status) { return core::record_json(status); }
core::RecordType record_type(const AuthStatus*) { return core::record_type_of<AuthStatus>("OpenCodeAuthStatus"); }

Fallible<AuthStatus> auth_status(database::Database& db, std::string_view workspace_id) {
    const auto active = TRY_MSG(api_config::active_profile_for_tool(db, kOpenCode, workspace_id));
    // The environment of this machine says nothing about another workspace, so its keys count for
    // the local one alone.
    const bool has_env_key = workspace_id == api_config::kLocalWorkspace && env_has_key();
    const bool has_profile_key = active && !active->api_key.empty();
    // The profile's key takes precedence in the mode, but the flags stay independent: with both
    // present the mode is "api_key" and has_env_key is still true.
    const char* mode = has_profile_key ? "api_key" : has_env_key ? "env_api_key" : "none";
    return AuthStatus{mode, has_env_key || has_profile_key, has_env_key, has_profile_key,
                      active ? std::optional(active->name) : std::nullopt, active ? std::optional(active->provider) : std::nullopt};
}

// Compares in lower case, so "Azure" and "azure" are the same. Any other provider, "custom"
// included, falls through to the OpenAI variable.
std::string_view base_url_env(std::string_view provider) {
    const std::string lower = core::unicode_lower(provider);
    if (lower == "anthropic") return "ANTHROPIC_BASE_URL";
    if (lower == "azure") return "AZURE_OPENAI_ENDPOINT";
    if (lower == "ollama") return "OLLAMA_HOST";
    return "OPENAI_BASE_URL";
}

Fallible<std::map<std::string, std::string>> active_env(database::Database& db) {
    std::map<std::string, std::string> env;
    const auto profile = TRY(launch_profile(db));
    // No profile is a normal state: the map stays empty and the launch gets nothing from here.
    if (!profile) {
        core::log::info(kLaunchLogTarget, "[OpenCode] no active profile found");
        return env;
    }
    core::log::info(kLaunchLogTarget, "[OpenCode] active profile: provider={}, model='{}', id={}", profile->provider,
                    profile->model, profile->id);
    if (profile->provider == kClaudeReuseProvider) {
        // The login travels through auth.json, so no key or address is put into the map. A failed
        // sync is only logged, and the model is still set below.
        if (auto mode = sync_claude_login())
            core::log::info(kLaunchLogTarget, "[OpenCode] claude_reuse: synced auth to opencode auth.json (mode={})", *mode);
        else
            core::log::warn(kLaunchLogTarget, "[OpenCode] claude_reuse: sync auth error: {}", mode.error());
    } else {
        // Empty fields are left out, so the map never carries a variable with an empty key or
        // address.
        if (!profile->api_key.empty()) env[std::string(api_config::provider_key_env(profile->provider))] = profile->api_key;
        if (!profile->base_url.empty()) env[std::string(base_url_env(profile->provider))] = profile->base_url;
    }
    if (profile->provider == kClaudeReuseProvider && core::trim(profile->model).empty())
        core::log::info(kLaunchLogTarget, "[OpenCode] _claude_reuse model is empty, using default");
    // No entry is made when there is no reference, as for a custom profile with a blank model; a
    // Claude-reuse profile gets one in either case.
    if (auto reference = model_reference(profile->provider, profile->id, profile->model)) {
        core::log::info(kLaunchLogTarget, "[OpenCode] inserting __OPENCODE_PROFILE_MODEL__ = {}", *reference);
        env["__OPENCODE_PROFILE_MODEL__"] = *reference;
    }
    // Only the names are collected for the log, because the values can include the API key.
    std::vector<std::string> keys;
    for (const auto& [name, value] : env) keys.push_back(name);
    core::log::info(kLaunchLogTarget, "[OpenCode] final env keys: {}", fmt::join(keys, ", "));
    return env;
}

Fallible<std::optional<std::string>> active_model(database::Database& db) {
    const auto profile = TRY(launch_profile(db));
    std::optional<std::string> reference;
    if (profile) reference = model_reference(profile->provider, profile->id, profile->model);
    // "None" is just the log's wording; the caller receives an empty optional.
    core::log::info(kLaunchLogTarget, "[OpenCode] get_opencode_active_model result: {}", reference.value_or("None"));
    return reference;
}

// Fixes the workspace to the local one, which is what keeps launch_profile's fallback from picking
// a profile of another workspace.
Fallible<std::vector<api_config::ApiProfile>> list_local_tool_profiles(database::Database& db, std::string_view tool_id) {
    return TRY_MSG(api_config::list_profiles_for_tool(db, api_config::kLocalWorkspace, tool_id));
}

}  // namespace tarnlex::tool_config::opencode
