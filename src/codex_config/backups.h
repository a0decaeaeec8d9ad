#pragma once
// Time-stamped backups of the local config.toml and auth.json ("<file>.bak.%Y%m%d-%H%M%S" in the
// Codex home, "-001", "-002" ... after it for more in the same second, owner-only, the three
// newest kept) and the writes that take them. A backup that fails stops
// the write: nothing is replaced that could not be saved first.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnlex::codex_config {

// The local time as "%Y%m%d-%H%M%S": backup names sort in time order.
std::string backup_stamp();

// Writes bytes to a new "<prefix><stamp>" in dir, or the first free "<prefix><stamp>-NNN": an
// existing backup is never replaced. Answers the path.
Fallible<std::filesystem::path> write_new_backup(const std::filesystem::path& dir, std::string_view prefix,
                                                 const std::string& stamp, std::string_view bytes);

// Keeps the newest three files of dir whose names start with prefix (by name); never fails.
void prune_backups(const std::filesystem::path& dir, std::string_view prefix);

// Backs the present config.toml up ("备份 config.toml 失败: {err}" stops the write), prunes, and
// replaces config.toml with text (temporary file and rename, mode kept; "写入 config.toml 失败: {err}").
Fallible<void> backup_and_write_config_toml(std::string_view text, const std::string& stamp = backup_stamp());

// Copies the present auth.json to auth.json.bak.<stamp> owner-only and prunes; nothing to do
// without one. "备份 auth.json 失败: {err}".
Fallible<void> backup_auth_json(const std::string& stamp = backup_stamp());

// Replaces the local auth.json with text, owner-only ("写入 auth.json 失败: {err}").
Fallible<void> write_auth_json(std::string_view text);

}  // namespace tarnlex::codex_config
