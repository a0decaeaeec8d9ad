#pragma once
// Area `src/codex_config/` in full (docs/ARCHITECTURE.md has one line per area): Codex's own
// configuration (namespace `tarnlex::codex_config`): the home (`home.h`: `CODEX_HOME` as children
// see it, else `~/.codex`; the remote `${CODEX_HOME:-$HOME/.codex}` as a `BuiltinExpr`),
// `config.toml` as a toml++ table (`document.h`: strict readers here and on a host, the one TOML
// reading the Codex resume precheck also uses; writers edit the file's text in place through
// `config_edit.h`, so only the keys that changed are rewritten and comments stay), the backups
// (`backups.h`: `<file>.bak.%Y%m%d-%H%M%S` (then `-001`… within one second, never replaced,
// owner-only), three kept, a failed backup stops the write, `auth.json` and its backups 0600), the
// raw file bodies (`raw_files.h`), the provider selection as pure functions (`provider_blocks.h`:
// provider id, context windows, managed entries, `classify_base_url`), the applies (`applies.h`:
// API-key, OAuth and no profile; each reads `config.toml` strictly first), the local
// Responses-to-Chat-Completions proxy behind `CodexProxy` (`codex_proxy.h`; none is installed
// yet), identity from the ID token with the strict base64url decoder of `core/strict_base64.h` and
// the same-account rule (`identity.h`), logins and their profiles (`accounts.h`: import, account
// info, auth status, the vault copy only for the same account), the OAuth check of the current or
// a stored login (`oauth_check.h`), the profile bodies and the switch that applies first and
// activates last (`profiles.h`), adding an account by `codex login` (`codex_login.h`: prepare
// backs the login up as a profile and moves `auth.json` to `auth.json.adding-new`, finalize stores
// and activates the new login, cleans the provider selection out of `config.toml` and deletes the
// backup only when a profile holds it, else keeps `auth.json.replaced.<ns>`; abort archives the
// abandoned login as `.aborted.<ns>`; every archive owner-only and re-dated when made, so the
// three newest per family stay; remote scripts under `umask 077` with the home a quoted word; the
// start-up restore of an interrupted prepare), and the approval-rule matching as pure functions
// (`approval_policy.h`). toml++ is a GLOBAL imported target linked privately by the targets that
// include `document.h`. Limits in `limits.h`; commands in `src/commands/codex_config.cpp`; the MCP
// dialect in `src/mcp_servers/codex/`.
//
// config.toml as a document: a TOML table whose keys are held in byte order. Every key and value
// survives a read-modify-write, and the writers rewrite only what changed (config_edit.h), so
// comments and layout elsewhere stay. Readers are strict: a file that does not parse is a
// message, never an empty table, so no writer can replace it.
#include <optional>
#include <string>
#include <string_view>
#include <toml++/toml.h>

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
// The same for this machine without a workspace (the applies).
Fallible<void> write_local_config(const toml::table& table);

// The local document for the applies: none when config.toml does not exist, else the parsed
// table ("读取 config.toml 失败: {err}", "解析 config.toml 失败: {err}").
Fallible<std::optional<toml::table>> read_local_config();

}  // namespace tarnlex::codex_config
