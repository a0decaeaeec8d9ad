#pragma once
// Kimi Code's own login: the JSON files in its credentials folder, saved as one snapshot (file
// name -> whole text) and restored from one. Restored files are 0600 in a 0700 folder; a snapshot
// key that could leave the folder is never written.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnlex::ssh {
class SshConnectionPool;
}

namespace tarnlex::tool_config::kimi_code {

// The snapshot of the json files in dir ("当前没有 Kimi 登录态..." when there are none).
Fallible<std::string> read_credentials_snapshot(const std::filesystem::path& dir);
// The current login's snapshot.
Fallible<std::string> read_current_credentials();
// The parsed snapshot: "登录态快照解析失败: {err}", "登录态快照格式不正确".
Fallible<nlohmann::json> parse_snapshot(std::string_view snapshot);
// A snapshot key that names a file inside the folder (no "/", "\" or "..").
bool is_safe_credential_name(std::string_view key);
// Through a temporary file and rename, 0600.
Fallible<void> write_text_file(const std::filesystem::path& path, std::string_view text);
// Replaces the current login's json files by the snapshot's, then clears the managed block and
// repairs the default model.
Fallible<void> restore_credentials_snapshot(std::string_view snapshot);
// The same on a host (the folder resolved there, cleared by one script, files written 0600).
Fallible<void> restore_credentials_on_host(ssh::SshConnectionPool& pool, const std::string& host_id,
                                           std::string_view snapshot);

// The first non-blank "access_token" (untrimmed) of the current login, or of a snapshot.
std::optional<std::string> credentials_access_token();
std::optional<std::string> credentials_from_json(std::string_view snapshot);

}  // namespace tarnlex::tool_config::kimi_code
