#pragma once
// Codex's own configuration: `config.toml` and `auth.json`, their backups, the provider selection,
// logins and their profiles, and the approval-rule matching.
// Its files in detail: docs/ARCHITECTURE.md, "Areas in detail".
//
// config.toml as a document: a TOML table whose keys are held in byte order. Every key and value
// survives a read-modify-write, and the writers rewrite only what changed (config_edit.h), so
// comments and layout elsewhere stay. Readers are strict: a file that does not parse is a
// message, never an empty table, so no writer can replace it.
#include <optional>
#include <string>
#include <string_view>

#include "codex_config/toml_fwd.h"
#include "core/error.h"

namespace tarnlex::ssh {
class SshConnectionPool;
}

namespace tarnlex::codex_config {

// Blank text is the empty table; text that does not parse is "解析 config.toml 失败: {err}".
Fallible<toml::table> parse_config_text(std::string_view text);
// The table as TOML text ("" for the empty table; "序列化 config.toml 失败: {err}").
Fallible<std::string> serialize_config(const toml::table& table);

// The workspace's document: a missing file is the empty table; locally a read failure is
// "读取 codex config.toml 失败: {err}", remotely the remote reader's message.
Fallible<toml::table> read_config_document(ssh::SshConnectionPool& pool, std::string_view workspace_id);
// Locally with a backup (backup_and_write_config_toml), remotely through the remote writer; the
// file's present text is edited into the table's.
Fallible<void> write_config_document(ssh::SshConnectionPool& pool, std::string_view workspace_id,
                                     const toml::table& table);
// Whether a write of the local files keeps a backup of what it replaces: a person's switch does;
// the start's and the exit's rewrite of the same profile (its address and key only) does not, so
// it never pushes a person's own backups out.
enum class Backup { Kept, None };
// The same for this machine without a workspace (the applies).
Fallible<void> write_local_config(const toml::table& table, Backup backup = Backup::Kept);

// The local document for the applies: none when config.toml does not exist, else the parsed
// table ("读取 config.toml 失败: {err}", "解析 config.toml 失败: {err}").
Fallible<std::optional<toml::table>> read_local_config();

}  // namespace tarnlex::codex_config
