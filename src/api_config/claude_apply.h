#pragma once
// Applying an API-key profile to Claude Code: the OAuth login parked aside, the key, base URL
// and model variables of settings.json, the chat proxy for OpenAI-compatible endpoints, the key
// approved in .claude.json; and the proxy variables of settings.json kept in step. Failures are
// Custom: display() is the text of claude_files.h or of the step that failed.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "api_config/api_profile.h"
#include "api_config/proxy_services.h"
#include "core/error.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::api_config {

// The official API host, and the international host of Zhipu's GLM API (takes a bearer token).
inline constexpr std::string_view kOfficialAnthropicHost = "api.anthropic.com";
inline constexpr std::string_view kZhipuInternationalHost = "api.z.ai";

// "api_key" or "auth_token": the stored choice, else "auth_token" for deepseek and Zhipu.
std::string effective_key_auth_type(const ApiProfile& profile);
bool is_official_anthropic(std::string_view provider, std::string_view base_url);
bool is_claude_model_id(std::string_view model);
// An "openai_compat" profile whose endpoint is not already the local chat proxy.
bool openai_compat_bypasses_local_proxy(std::string_view base_url, std::string_view provider,
                                        std::uint16_t chat_proxy_port);
// Removes the four model-tier variables from env.
template <class Json>  // nlohmann::json or ordered_json
void clear_model_env(Json& env);
// On: CLAUDE_CODE_AUTO_COMPACT_WINDOW = "1000000". Off: removed only when it holds 1000000.
template <class Json>
void set_auto_compact_window(Json& env, bool on);

// Writes profile into <C>/settings.json (parking the OAuth login), or with none restores the
// official login and removes the profile's entries. Earlier steps stay done on a failure.
Result<void> apply_profile_to_claude_settings(const ApiProfile* profile, ChatProxy& chat_proxy, ProxyUse use = ProxyUse::AsNeeded);
// The last 20 characters of a key (the whole key when shorter): how Claude Code remembers an approval.
std::string approved_key_tail(std::string_view key);
// Adds the key's last 20 characters to customApiKeyResponses.approved (and out of rejected);
// failures are only logged.
void approve_custom_api_key(const ApiProfile& profile);
// Puts the proxy environment of claude-code into settings.json's env, or removes the one we
// wrote before; a settings.json we never managed is left alone.
Result<void> sync_claude_settings_proxy(database::Database& db, ProxyEnvironment& environment);

}  // namespace tarnlex::api_config
