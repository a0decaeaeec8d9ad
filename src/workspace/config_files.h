#pragma once
// The fixed configuration files every workspace has: Claude Code's `.claude.json` and
// `settings.json`, Gemini CLI's `settings.json` and Antigravity's `mcp_config.json`. Only the two
// Claude files keep a "<file>.bak" when written locally. Readers reporting an unparsable file as
// a message are safe for read-modify-write; the Antigravity reader for listings is not, use
// read_antigravity_mcp_config_for_edit there.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "workspace/workspace_fs.h"

namespace tarnlex::workspace {

// `.claude.json`: locally claude_json_path through read_json_or_empty; remotely
// "$HOME/.claude.json" ("远程 .claude.json 解析失败: {err}").
Fallible<json> read_claude_json(ssh::SshConnectionPool& pool, std::string_view workspace_id);
// No final line feed; locally core::write_json_atomic (with .bak, mode kept).
Fallible<void> write_claude_json(ssh::SshConnectionPool& pool, std::string_view workspace_id, const json& value);

// Claude Code's settings.json (<claude config dir>/settings.json, "$HOME/.claude/settings.json").
Fallible<json> read_claude_settings(ssh::SshConnectionPool& pool, std::string_view workspace_id);
Fallible<void> write_claude_settings(ssh::SshConnectionPool& pool, std::string_view workspace_id, const json& value);

// Gemini CLI's settings.json (gemini_settings_path, or under the host's own GEMINI_HOME); no BOM removal.
Fallible<json> read_gemini_settings(ssh::SshConnectionPool& pool, std::string_view workspace_id);
// Creates the Gemini home; an existing file is patched (core/json_patch.h), a new one has no final line feed; no backup.
Fallible<void> write_gemini_settings(ssh::SshConnectionPool& pool, std::string_view workspace_id, const json& value);

// Antigravity's mcp_config.json, user-wide or of a project (<project>/.agents/mcp_config.json).
std::filesystem::path antigravity_project_mcp_path(const std::string& project_path);
RemotePath antigravity_remote_mcp_path(const std::optional<std::string>& project_path);
// For listings: never fails; anything wrong reads as an empty object.
json read_antigravity_mcp_config(ssh::SshConnectionPool& pool, std::string_view workspace_id,
                                 const std::optional<std::string>& project_path);
// For read-modify-write: missing or blank is {}, anything else wrong is a message.
Fallible<json> read_antigravity_mcp_config_for_edit(ssh::SshConnectionPool& pool, std::string_view workspace_id,
                                                    const std::optional<std::string>& project_path);
// The pretty form with a final line feed; the user-wide folder is made by ensure_antigravity_config_dir.
Fallible<void> write_antigravity_mcp_config(ssh::SshConnectionPool& pool, std::string_view workspace_id,
                                            const std::optional<std::string>& project_path, const json& value);

}  // namespace tarnlex::workspace
