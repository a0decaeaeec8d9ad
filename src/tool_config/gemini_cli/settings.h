#pragma once
// Gemini CLI's settings.json on this machine (the key mode and the model of a profile; the key
// itself travels in the spawned CLI's environment), its auth summary here or on a host, its
// profiles, and the transcript finder. A settings.json that cannot be read or parsed is never
// replaced.
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <string_view>
#include <vector>

#include "api_config/api_profile.h"
#include "core/error.h"
#include "core/record_json.h"
#include "core/record_type.h"
#include "tool_config/profiles.h"

namespace tarnlex::database {
class Database;
}
namespace tarnlex::ssh {
class SshConnectionPool;
}

namespace tarnlex::tool_config::gemini_cli {

using json = nlohmann::json;

struct ApiConfig {
    std::string api_key;
    std::string model;
};
constexpr auto fields_of(const ApiConfig*) {
    return std::tuple{core::field("api_key", &ApiConfig::api_key), core::field("model", &ApiConfig::model)};
}
core::RecordType record_type(const ApiConfig*);
nlohmann::ordered_json to_json(const ApiConfig& config);
// Both keys required, others ignored.
Fallible<ApiConfig> api_config_from_json(const json& value);

// The local settings for a change: missing or blank gives {}; "读取 settings.json 失败: {}",
// "解析 settings.json 失败: {}" otherwise.
Fallible<json> read_settings_for_edit();
// Creates the Gemini home, two-space JSON with sorted keys, no final line feed.
Fallible<void> write_settings(const json& doc);
// The model (replaced whole, or removed when empty) and, with a key, the key mode.
void apply_to_document(json& doc, const ApiConfig& config);
Fallible<void> apply_api_profile(const ApiConfig& config);
// GEMINI_API_KEY of this process and the model of settings.json.
Fallible<ApiConfig> read_api_config();
// The raw text ("" when missing) and its verbatim write.
Fallible<std::string> read_settings_text();
Fallible<void> write_settings_text(std::string_view content);

// CLOUDSDK_CONFIG (when not empty) or ~/.config/gcloud, holding application_default_credentials.json.
std::optional<std::filesystem::path> application_default_credentials();

// Which credential Gemini runs on: "api_key" (the active profile's), "env_api_key", "oauth" or "none".
struct AuthStatus {
    std::string mode;
    bool has_oauth = false;
    bool has_api_key = false;
    bool has_env_api_key = false;
    bool has_profile_api_key = false;
    std::optional<std::string> active_profile_name;
};
constexpr auto fields_of(const AuthStatus*) {
    using R = AuthStatus;
    return std::tuple{core::field("mode", &R::mode), core::field("hasOAuth", &R::has_oauth),
                      core::field("hasApiKey", &R::has_api_key), core::field("hasEnvApiKey", &R::has_env_api_key),
                      core::field("hasProfileApiKey", &R::has_profile_api_key),
                      core::field("activeProfileName", &R::active_profile_name)};
}
nlohmann::ordered_json to_json(const AuthStatus& status);
Fallible<AuthStatus> auth_status(database::Database& db, ssh::SshConnectionPool& pool, std::string_view workspace_id);
Fallible<std::optional<std::string>> active_api_key(database::Database& db);
Fallible<std::map<std::string, std::string>> active_env(database::Database& db);

Fallible<std::vector<api_config::ApiProfile>> list_profiles(database::Database& db, std::string_view workspace_id);
Fallible<api_config::ApiProfile> create_profile(database::Database& db, const ProfileInput& input,
                                                std::string_view workspace_id);
Fallible<void> update_profile(database::Database& db, const std::string& id, const ProfileInput& input);
Fallible<void> delete_profile(database::Database& db, const std::string& id);
Fallible<void> switch_profile(database::Database& db, const std::optional<std::string>& id, std::string_view workspace_id);

// The first file under dir (depth first) whose name holds needle and ends with suffix. Directory
// links are not followed and the walk stops at a fixed depth, so a link loop cannot recurse forever.
std::optional<std::filesystem::path> find_file_recursive(const std::filesystem::path& dir, std::string_view needle,
                                                         std::string_view suffix);

}  // namespace tarnlex::tool_config::gemini_cli
