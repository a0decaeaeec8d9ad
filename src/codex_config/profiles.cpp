/*
 * Keeps Codex profiles as database rows and carries the chosen one into Codex's files. Creating
 * and deleting touch just the row. Updating saves the row first and then rewrites the local files
 * if that profile is in force, so a failed apply leaves the edit stored. Switching goes the other
 * way round, files first and the active mark last. On a remote host, switching writes files for
 * OAuth profiles alone.
 */
#include "codex_config/profiles.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include "api_config/api_profile_fields.h"
#include "api_config/profile_store.h"
#include "codex_config/accounts.h"
#include "codex_config/applies.h"
#include "codex_config/document.h"
#include "codex_config/home.h"
#include "core/error.h"
#include "core/log.h"
#include "core/record_copy.h"
#include "core/say.h"
#include "ssh/file_io.h"
#include "ssh/quote.h"
#include "workspace/remote_path.h"

namespace tarnlex::codex_config {
namespace {

std::unexpected<std::string> missing_profile(const std::string& id) {
    return std::unexpected(core::say("tool_config.profile_missing", "{tool} 配置 '{id}' 不存在", {"Codex", id}));
}

CodexApiConfig api_config_of(const api_config::ApiProfile& profile) {
    // Filled by position, and all four members are strings: a changed order in CodexApiConfig
    // would still compile and put the key in the wrong field.
    return {profile.base_url, profile.api_key, profile.model, profile.provider};
}

// Writes the profile into the local Codex files by its kind.
Fallible<void> apply_local(const api_config::ApiProfile& profile) {
    if (profile.auth_type == api_config::kAuthOAuth) return apply_oauth_profile(TRY(oauth_profile_auth_json(profile)));
    return apply_api_profile_to_config(api_config_of(profile));
}

// Writes an OAuth login to the host's auth.json: backup (three kept), write, chmod 600, then the
// provider selection is cleaned from its config.toml (logged, not fatal).
Fallible<void> apply_remote_oauth(ssh::SshConnectionPool& pool, const std::string& host_id,
                                  std::string_view workspace_id, const api_config::ApiProfile& profile) {
    // The login text and the path are settled before the host's files are touched, so an error in
    // either leaves them as they were.
    const std::string text = TRY(oauth_login_text(TRY(oauth_profile_auth_json(profile))));
    const std::string path = TRY(remote_auth_json_path(pool, host_id));
    const std::string quoted = ssh::shell_quote(path);
    // set -e ends the script with a failing exit code when cp fails, which stops the write below.
    // A missing auth.json skips the copy and is no failure. ls -1t lists the newest first and tail
    // -n +4 starts at the fourth line, so of five backups the two oldest are removed.
    const std::string backup = fmt::format(
        "set -e; f={}; if [ -f \"$f\" ]; then cp -- \"$f\" \"$f.bak.$(date +%s%N)\"; chmod 600 -- \"$f\".bak.* 2>/dev/null || true; fi; "
        "ls -1t -- \"$f\".bak.* 2>/dev/null | tail -n +4 | while IFS= read -r x; do rm -f -- \"$x\"; done; ",
        quoted);
    // TRY covers a command that could not be run; the exit code covers a script that ran and
    // failed.
    const auto run = TRY(ssh::exec_capture(pool, host_id, backup));
    if (run.exit_code != 0)
        return std::unexpected(core::say("tool_config.remote_auth_unbacked", "备份远程 auth.json 失败 (exit={code}): {stderr}", {std::to_string(run.exit_code), run.stderr_text}));
    // Views text without copying it, so text must outlive the write.
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    TRY(ssh::write_remote_file(pool, host_id, path, bytes));
    workspace::remote_chmod(pool, host_id, workspace::RemotePath::literal(path), "600");
    // Inside the lambda TRY returns from the lambda, not from apply_remote_oauth. That lets a
    // config.toml that cannot be read or written end in a warning, since the login is already in
    // place. The document is written back just when something was removed from it.
    auto cleaned = [&]() -> Fallible<void> {
        auto doc = TRY(read_config_document(pool, workspace_id));
        if (clear_provider_selection(doc)) TRY(write_config_document(pool, workspace_id, doc));
        return {};
    }();
    if (!cleaned)
        core::log::warn(kLogTarget, "[remote] 清理远端 config.toml provider 残留失败（不阻断）: {}", cleaned.error());
    core::log::info(kLogTarget, "[remote] switch_codex_api_profile in {} → 已把 OAuth 档案凭据写回远端 auth.json",
                    workspace_id);
    return {};
}

}  // namespace

Fallible<api_config::ApiProfile> create_codex_api_profile(database::Database& db, const CodexProfileFields& fields,
                                                          std::string_view workspace_id) {
    auto row = core::copy_record<api_config::NewProfile>(fields);
    row.id = TRY_MSG(api_config::new_profile_id());
    row.tool_id = kCodex;
    row.workspace_id = std::string(workspace_id);
    TRY_MSG(api_config::insert_profile(db, row));
    // Read back so the caller gets the row as the database holds it.
    auto stored = TRY_MSG(api_config::get_profile(db, row.id));
    if (!stored) return std::unexpected(core::say("tool_config.created_unread", "创建 {tool} 配置后无法查询到记录", {"Codex"}));
    return *stored;
}

Fallible<void> update_codex_api_profile(database::Database& db, const std::string& id, const CodexProfileFields& fields) {
    auto edit = core::copy_record<api_config::ProfileEdit>(fields);
    edit.id = id;
    if (!TRY_MSG(api_config::update_profile_basic(db, edit))) return missing_profile(id);
    const auto profile = TRY_MSG(api_config::get_profile(db, id));
    // For an inactive profile or one of a remote workspace the edit ends with the row. A row gone
    // since the update also ends here, without an error.
    if (!profile || !profile->is_active || workspace::remote_host_id(profile->workspace_id)) return {};
    // An OAuth profile without a stored login has nothing to write to auth.json.
    if (profile->auth_type == api_config::kAuthOAuth && !profile->oauth_payload) return {};
    return apply_local(*profile);
}

Fallible<void> delete_codex_api_profile(database::Database& db, const std::string& id) {
    if (!TRY_MSG(api_config::delete_profile_row(db, id))) return missing_profile(id);
    return {};
}

Fallible<void> switch_codex_api_profile(database::Database& db, ssh::SshConnectionPool& pool,
                                        const std::optional<std::string>& id, std::string_view workspace_id) {
    std::optional<api_config::ApiProfile> profile;
    // An id without a row is no error: profile stays empty, no file is changed, and the workspace
    // ends up with no active profile.
    if (id) profile = TRY_MSG(api_config::get_profile(db, *id));
    if (auto host = workspace::remote_host_id(workspace_id)) {
        if (profile && profile->auth_type == api_config::kAuthOAuth)
            TRY(apply_remote_oauth(pool, *host, workspace_id, *profile));
    } else if (!id) {
        TRY(clear_local_selection());
    } else if (profile) {
        TRY(apply_local(*profile));
    }
    // Marked active only once the files say so: a failed apply leaves the previous profile active.
    return core::as_message(api_config::set_active_profile(db, workspace_id, kCodex, profile ? id : std::nullopt));
}

}  // namespace tarnlex::codex_config
