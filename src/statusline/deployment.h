#pragma once
// Claude Code's status-line script and its deployment here and on hosts.
// Its files in detail: docs/ARCHITECTURE.md, "Areas in detail".
//
// Putting the embedded script into a workspace's Claude folder, pointing settings.json's
// statusLine at it or taking it away, and reporting both. Locally a meta file records which text
// was deployed, so a hand edit (kept aside as .user.bak before any overwrite) is told from an old
// release; remote hosts get the script and the settings entry only.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/record_json.h"
#include "workspace/remote_path.h"

namespace tarnlex::ssh {
class SshConnectionPool;
}

namespace tarnlex::statusline {

// The remote script, expanded by the host's shell.
inline constexpr workspace::BuiltinExpr kRemoteScriptPath =
    workspace::remote_tool_path<core::kClaudeCodeTool, "/extensions/cc_quota_statusline.js">();
inline constexpr workspace::BuiltinExpr kRemoteSettingsPath = workspace::remote_tool_path<core::kClaudeCodeTool, "/settings.json">();
// The prefix of the refusal that names another tool's status-line command.
inline constexpr std::string_view kThirdPartyPrefix = "THIRD_PARTY_DETECTED:";

// The path with its last component replaced by name.
std::filesystem::path path_with_suffix(const std::filesystem::path& path, std::string_view name);

struct LocalPaths {
    std::filesystem::path settings;       // <C>/settings.json
    std::filesystem::path script;         // <C>/extensions/cc_quota_statusline.js
    std::filesystem::path meta;           // <C>/extensions/.cc_quota_statusline.meta.json
    std::filesystem::path script_backup;  // <C>/extensions/cc_quota_statusline.js.user.bak
};
Fallible<LocalPaths> local_paths();

// The meta file; every member optional, and a missing, unreadable or broken file is all defaults.
struct DeployMeta {
    std::string version;
    std::string sha256;
    std::int64_t deployed_at = 0;  // Unix milliseconds
    bool user_managed = false;
};
DeployMeta read_deploy_meta(const std::filesystem::path& path);

// "none" without a statusLine.command string, "builtin" when it names our script, else "third_party".
std::string mode_of(const std::optional<std::string>& command);
// False only for a builtin command whose script path is not this folder's script.
bool command_path_managed(const std::optional<std::string>& command, const std::filesystem::path& script);

struct StatusLineStatus {
    std::string mode;
    bool enabled = false;
    std::optional<std::string> command;
    bool script_deployed = false;
    std::string script_path;
    std::string settings_path;
    std::string bundled_version;
    std::optional<std::string> deployed_version;
    bool drift_detected = false;
    bool user_managed = false;
    bool update_available = false;
    bool command_path_managed = true;
    bool operator==(const StatusLineStatus&) const = default;
};
constexpr auto fields_of(const StatusLineStatus*) {
    using S = StatusLineStatus;
    using core::field;
    return std::tuple{field("mode", &S::mode),
                      field("enabled", &S::enabled),
                      field("command", &S::command),
                      field("script_deployed", &S::script_deployed),
                      field("script_path", &S::script_path),
                      field("settings_path", &S::settings_path),
                      field("bundled_version", &S::bundled_version),
                      field("deployed_version", &S::deployed_version),
                      field("drift_detected", &S::drift_detected),
                      field("user_managed", &S::user_managed),
                      field("update_available", &S::update_available),
                      field("command_path_managed", &S::command_path_managed)};
}
constexpr std::string_view record_name(const StatusLineStatus*) { return "StatusLineStatus"; }
nlohmann::ordered_json to_json(const StatusLineStatus& status);

// The commands' bodies; a workspace id starting with "remote:" is that host.
Fallible<StatusLineStatus> get_status(ssh::SshConnectionPool& pool, std::string_view workspace_id);
Fallible<StatusLineStatus> setup_statusline(ssh::SshConnectionPool& pool, std::string_view workspace_id, bool enabled,
                                            bool force);
Fallible<StatusLineStatus> update_script(ssh::SshConnectionPool& pool, std::string_view workspace_id);
Fallible<StatusLineStatus> set_user_managed(ssh::SshConnectionPool& pool, std::string_view workspace_id,
                                            bool user_managed);

// At start-up: an untouched older copy of our script in use here is replaced by the embedded one.
// Failures are logged; nothing is returned.
void refresh_builtin_script();

}  // namespace tarnlex::statusline
