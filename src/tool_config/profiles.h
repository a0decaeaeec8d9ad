#pragma once
// Area `src/tool_config/` in full (docs/ARCHITECTURE.md has one line per area): The agent tools
// whose profiles live in `api_profiles` under their own tool id (namespace
// `tarnlex::tool_config`): the shared profile operations (activation in a workspace, the active
// local profile, the remote refusal) and the managed-block fences (`profiles.h`), the login
// hand-over written once over each tool's reading, matching, saving, parking and settling, with
// its prepare record and `retire_backup` (a parked login is deleted only when a stored profile
// holds it, else renamed beside with a stamp) (`login_handover.h`). One folder per tool:
// `kimi_code/` (namespace `tarnlex::tool_config::kimi_code`): the Kimi home and paths (`paths.h`,
// blank `KIMI_CODE_HOME` is unset), the `config.toml` line editor as pure functions
// (`config_text.h`), the file operations, the managed block with key files written 0600, the auth
// summary (`config_file.h`),
// the credential snapshots and their restore here and on a host (`credentials.h`), OAuth profiles
// matched by token identity and the hand-over (`logins.h`), the `/me` account request on
// `tarnlex::http` (`account.h`) and the profile commands' bodies with the switch that writes first
// and activates last (`switching.h`). `antigravity/` (namespace
// `tarnlex::tool_config::antigravity`): the login in the Secret Service (`keyring.h`: the live
// item `gemini:antigravity` and the snapshot `gemini:antigravity-adding-new` with the attributes
// "service"/"username" the tool writes, labelled with the target name, one
// `platform::CredentialNaming` without a schema so `agy`'s item and ours are one; a missing item
// is none, other failures and non-UTF-8 secrets are messages, and without a session bus every call
// says the store is unavailable), the credential text and account identity (`credentials.h`:
// e-mail, then refresh-token SHA-256; `_tarnlex_email` only in profiles), the e-mail lookup at the
// user-information endpoint (`account.h`, base in the setting "antigravity.userInfoBaseUrl",
// skipped for an expired token), the profiles and the hand-over (`logins.h`: prepare parks the
// login or a no-previous-login marker, so abort with nothing open does nothing; a parked login
// goes only once a profile holds it), status, switch (write first, then activate), delete and
// update (`switching.h`), and the raw `settings.json`/`mcp_config.json` (`files.h`). `grok/`
// (namespace `tarnlex::tool_config::grok`): the Grok home (`GROK_HOME` as children see it, blank
// is unset) and paths with the marker of a hand-over begun without a login (`paths.h`), the login
// reader (`auth.h`: the first account by name with a non-blank key; `auth.json` written 0600), the
// `config.toml` line editor as pure functions (`config_text.h`: the block, and every
// `[endpoints]`/`[model.*]` table stripped), the file operations, the model list on
// `tarnlex::http`, the applies and the auth summary (`config_file.h`), the profile bodies and the
// switch that writes first and activates last, here and on a host, key files 0600 (`switching.h`),
// OAuth profiles matched by e-mail and the hand-over (`logins.h`: abort with nothing open does
// nothing; a parked login is retired only once a profile holds it), and the usage query's inputs
// (`quota.h`: the key from `auth.json`, the base from `grok.cliBaseUrl`). The line splitting and
// TOML string escaping the two text editors share are `config_lines.h`; `outbound_proxy`
// (`profiles.h`) is a tool's proxy when its switch is on. `gemini_cli/settings.h` (namespace
// `tarnlex::tool_config::gemini_cli`): Gemini CLI's `settings.json` (model and key mode; refused,
// never replaced, when unreadable), the auth summary here and on a host, the launch environment,
// the profiles and switch, and the transcript finder (no directory links, bounded depth).
// `opencode/` (namespace `tarnlex::tool_config::opencode`): the paths (`paths.h`; the data folder
// is the OpenCode provider's `data_dir`, so configuration and session store agree), `auth.json`
// with the simple API configuration and the Claude-login copy merged into the object, written 0600
// and refused when unreadable (`auth_file.h`), the managed "tarnlex-" gateway providers of
// `opencode.json` with slugs, model references and the `/v1` rule (`gateway.h`), the auth status,
// launch environment and model (`launch.h`), profiles and the switch writing first and activating
// last (`switching.h`), and the small readers other integrations share (`fields.h`: a login's
// `refresh`, Pi's logins match by it). Gemini CLI and OpenCode share the key-profile family
// (`profiles.h`) and their profile commands (`src/commands/key_profile_commands.h`). `pi/`
// (namespace `tarnlex::tool_config::pi`): Pi's agent-folder files (`paths.h`, over
// `workspace::pi_agent_dir`, and the host expressions), `auth.json` edited one provider member at
// a time, written 0600 (chmod 600 on a host) and refused, never replaced, when unreadable or
// unparsable (`auth_file.h`), `models.json` base-URL overrides and custom endpoints keeping every
// other member (`models_file.h`), the profiles with the switch that writes first and activates
// last and the launch environment (`switching.h`), logins saved as profiles (matched by `refresh`)
// and the `/login` hand-over through `auth.json.adding-new` (0600, retired with `retire_backup`)
// (`logins.h`), and the cross-import of other tools' key profiles (`cross_import.h`). Limits in
// `limits.h`; commands in `src/commands/kimi_config.cpp`, `gemini_config.cpp`,
// `opencode_config.cpp`, `antigravity_config.cpp`, `grok_config.cpp` and `pi_config.cpp`.
//
// Tool configuration: the profiles six agent tools keep in `api_profiles` under their own tool id,
// applied to each tool's own files (one folder per tool), and the login hand-over for tools that
// log in through their own command line. Never writes a file it could not read, never activates a
// profile whose files failed to be written, and never deletes a saved login no profile holds.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_config/api_profile.h"
#include "core/error.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::tool_config {

inline constexpr std::string_view kGemini = "gemini";
inline constexpr std::string_view kOpenCode = "opencode";
inline constexpr std::string_view kKimiCode = "kimi-code";
inline constexpr std::string_view kGrok = "grok";
inline constexpr std::string_view kAntigravity = "antigravity";
inline constexpr std::string_view kPi = "pi";

// The fences of the application's own block inside a tool's TOML file.
std::string managed_block_open(std::string_view tool);  // "Kimi", "Grok"
inline constexpr std::string_view kManagedBlockClose = "# <<< Tarnlex 托管区结束 <<<";

// Activates profile_id (none: no profile) of the tool in the workspace, clearing the others in
// the same transaction. Storage errors as their text.
Fallible<void> set_active_profile(database::Database& db, std::string_view workspace_id, std::string_view tool_id,
                                  const std::optional<std::string>& profile_id);
Fallible<void> activate_local_profile(database::Database& db, std::string_view tool_id,
                                      const std::optional<std::string>& profile_id);
Fallible<std::optional<api_config::ApiProfile>> active_local_profile(database::Database& db, std::string_view tool_id);
// The refusal text for tools whose login lives in a host's own credential store; none unless the
// workspace id begins with "remote:" (exact case).
std::optional<std::string> remote_refusal(std::string_view workspace_id, std::string_view action);

// The key-profile family of Gemini CLI and OpenCode: one tool id, one display name in the
// messages ("创建 {display} 配置后无法查询到记录", "{display} 配置 '{id}' 不存在"), and the
// tool's own apply step left to the caller.
struct KeyProfileFamily {
    std::string_view tool_id;
    std::string_view display;  // "Gemini", "OpenCode"
};
struct ProfileInput {
    std::string name, provider, api_key, base_url, model;
    bool use_proxy = false;
};
Result<std::vector<api_config::ApiProfile>> list_key_profiles(database::Database& db, KeyProfileFamily family,
                                                              std::string_view workspace_id);
// A new, inactive profile in the workspace, read back; no file changes.
Result<nlohmann::ordered_json> create_key_profile(database::Database& db, KeyProfileFamily family,
                                                  const ProfileInput& input, std::string_view workspace_id);
// Edits the row (key authentication "auto") and answers it again when it is active in a workspace
// that is not remote: the one whose files the caller applies it to.
Fallible<std::optional<api_config::ApiProfile>> update_key_profile(database::Database& db, KeyProfileFamily family,
                                                                   const std::string& id, const ProfileInput& input);
// Deletes the row; no file changes.
Fallible<void> delete_key_profile(database::Database& db, KeyProfileFamily family, const std::string& id);

// The local time as "%m-%d %H:%M" (default profile names).
std::string short_local_time();

}  // namespace tarnlex::tool_config
