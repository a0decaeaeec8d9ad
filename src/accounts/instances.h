#pragma once
// The other instances on this machine: where an instance keeps its data and its tools' folders
// (this family's and the development family's, which lives under "dev" with "-dev" folders),
// which of them can be imported from, and what another instance's files say: its API profiles
// (read on a read-only connection of its own, older schemas included, keys opened with its own
// `.secret_key`) and its tools' current logins.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/record_type.h"

namespace tarnlex::accounts::instance {

inline constexpr std::string_view kLogTarget = "tarnlex_lib::commands::instance";

// Where instances live: the application's data folder (the default instance's own) and the home.
struct InstanceRoots {
    std::filesystem::path data_root;
    std::optional<std::filesystem::path> home;  // none when it cannot be found
};

struct InstanceId {
    std::optional<std::uint32_t> number;  // none: the default instance
    bool cross_env = false;               // the development family
    bool operator==(const InstanceId&) const = default;
};

struct InstanceLocations {
    std::filesystem::path data_dir, db, claude_dir, claude_json, codex_home, gemini_home, opencode_data;
};

// "无法获取用户主目录" without a home.
Fallible<InstanceLocations> resolve_instance_paths(const InstanceRoots& roots, const InstanceId& id);
// "[开发] " for the development family, then "默认实例" or "实例 <n>".
std::string source_label(const InstanceId& id);

struct ImportableInstance {
    InstanceId id;
    InstanceLocations at;
    bool db_exists = false;
};
// What the page lists of an instance: its number, its label and where its data lies.
struct InstanceChoice {
    std::optional<std::uint32_t> instance_id;
    std::string label;  // "实例 2", "[开发] 默认实例"
    bool cross_env = false;
    std::string db_path;
    bool db_exists = false;
    std::string claude_config_dir, codex_home, gemini_home, opencode_data_home;
};
InstanceChoice choice_of(const ImportableInstance& instance);
nlohmann::ordered_json to_json(const InstanceChoice& choice);
core::RecordType record_type(const InstanceChoice*);
nlohmann::ordered_json to_json(const ImportableInstance& instance);

// Appends the instances of one family that have data (the database or a tool folder), the
// default first, then by number; this family's list leaves out the current instance.
Fallible<void> list_instances(const InstanceRoots& roots, std::optional<std::uint32_t> current, bool cross_env,
                              std::vector<ImportableInstance>& out);
// This family's, then the development family's.
Fallible<std::vector<ImportableInstance>> list_importable_instances(const InstanceRoots& roots,
                                                                    std::optional<std::uint32_t> current);

// A row of another instance's api_profiles, its key opened.
struct SourceProfile {
    std::string id, name, provider, api_key, base_url, tool_id, model, key_auth_type, auth_type, workspace_id,
        created_at, updated_at;
    std::optional<std::string> oauth_payload;  // as stored there (sealed under its key)
    bool is_active = false;
    bool use_proxy = false;
    // Why the stored key could not be opened; the key is then empty, to be filled in again.
    std::optional<std::string> key_error;
};
// Empty without a database; "打开源实例数据库失败: …" or "读取源实例 api_profiles 失败: …".
Fallible<std::vector<SourceProfile>> read_source_profiles(const InstanceLocations& at);

// The name an imported profile gets: earlier "（来自<label>）" endings taken off, the source's added.
std::string imported_profile_name(std::string_view source_name, const InstanceId& source);

// The text of <dir>/.credentials.json; none when missing, unreadable or blank.
std::optional<std::string> read_credentials_json(const std::filesystem::path& claude_dir);
// claudeAiOauth.accessToken is a non-empty string.
bool oauth_access_token(std::string_view credentials);
// oauthAccount.emailAddress, else the top-level email, of a .claude.json.
std::optional<std::string> oauth_account_email(const std::filesystem::path& claude_json);
// claudeAiOauth.expiresAt, Unix milliseconds.
std::optional<std::int64_t> oauth_expires_at(std::string_view credentials);
// tokens holds a non-empty id_token, access_token or refresh_token.
bool codex_tokens(std::string_view auth_json);
// How fresh a login whose access token expires at expires_ms is, seen at now_ms.
std::string describe_token_freshness(std::int64_t expires_ms, std::int64_t now_ms);

}  // namespace tarnlex::accounts::instance
