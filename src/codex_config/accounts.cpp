/*
 * Reads Codex logins from a workspace's auth.json, local or over SSH, and keeps them as encrypted
 * OAuth profiles in the database. An import reads the current text, extracts its identity, looks
 * for a profile of the same account and then updates that one or inserts a new one. Saving also
 * offers the login to the shared vault, and reading a profile back may return the vault's copy
 * instead of the stored one. Decrypted login text stays inside these functions except where it is
 * the result.
 */
#include "codex_config/accounts.h"

#include <fmt/format.h>

#include "api_config/api_profile_fields.h"
#include "api_config/profile_store.h"
#include "api_config/vault_link.h"
#include "codex_config/home.h"
#include "core/child_env.h"
#include "core/error.h"
#include "core/log.h"
#include "core/record_copy.h"
#include "core/record_type_of.h"
#include "core/say.h"
#include "core/text.h"
#include "database/settings.h"
#include "proxies/network_proxy.h"
#include "secrets/local_crypto.h"
#include "ssh/file_io.h"
#include "workspace/file_transport.h"

namespace tarnlex::codex_config {
namespace {

// Tells a missing file from other read failures by the wording of the error, so it depends on the
// message that the remote read produces.
bool means_missing_file(const std::string& message) { return message.find("不存在") != std::string::npos; }

Fallible<std::string> open_payload(const api_config::ApiProfile& profile) {
    if (!profile.oauth_payload) return std::unexpected(core::say("api_config.oauth_no_data", "OAuth 档案缺少凭证数据"));
    return TRY_MSG(secrets::decrypt_value(*profile.oauth_payload));
}

// Settings that cannot be read count as "no proxy", so a failure here does not stop a login from
// being saved.
bool codex_use_proxy_default(database::Database& db) {
    auto settings = database::get_all_settings(db, db.main());
    if (!settings) return false;
    return proxies::proxy_enabled_for(*settings, kCodex);
}

}  // namespace

void reconcile_codex_oauth(std::string_view text) {
    const auto identity = parse_auth_identity(text);
    // Text without a readable identity is still offered, just without an e-mail.
    api_config::offer_credentials_to_vault(kCodex, identity ? identity->email : std::nullopt, text);
}

Fallible<std::string> remote_auth_json_path(ssh::SshConnectionPool& pool, const std::string& host_id) {
    return TRY(workspace::resolve_remote_expr(pool, host_id, kRemoteHome)) + "/auth.json";
}

Fallible<std::optional<std::string>> read_remote_optional(ssh::SshConnectionPool& pool, const std::string& host_id,
                                                          const std::string& path) {
    auto text = ssh::read_remote_text(pool, host_id, path);
    if (text) return std::optional<std::string>(std::move(*text));
    // A missing file is a normal result, an empty optional, so callers can tell "not logged in"
    // from a connection or permission failure, which stays an error.
    if (means_missing_file(text.error())) return std::optional<std::string>();
    return std::unexpected(core::say("remote.file_unread", "读取远程 {path} 失败: {reason}", {path, text.error()}));
}

Fallible<std::optional<std::string>> read_current_auth_text(ssh::SshConnectionPool& pool, std::string_view workspace_id) {
    // A workspace id that yields no remote host is treated as local.
    if (auto host = workspace::remote_host_id(workspace_id))
        return read_remote_optional(pool, *host, TRY(remote_auth_json_path(pool, *host)));
    return workspace::read_local_text(TRY(auth_json_path()), "auth.json");
}

Fallible<std::optional<api_config::ApiProfile>> find_profile_by_identity(database::Database& db,
                                                                         std::string_view workspace_id,
                                                                         const CodexIdentity& identity) {
    const auto profiles = TRY_MSG(api_config::list_profiles_for_tool(db, workspace_id, kCodex));
    for (const auto& profile : profiles) {
        if (profile.auth_type != api_config::kAuthOAuth || !profile.oauth_payload) continue;
        auto text = secrets::decrypt_value(*profile.oauth_payload);
        // A payload that cannot be decrypted is passed over, so one damaged profile does not block
        // the search through the others.
        if (!text) continue;
        if (auto stored = parse_auth_identity(*text); stored && same_identity(*stored, identity))
            return std::optional(profile);
    }
    return std::optional<api_config::ApiProfile>();
}

// Encrypts before it touches the database, so a failed encryption leaves the rows as they were.
// The vault offer comes first and does not depend on the outcome of the save.
Fallible<std::string> save_oauth_profile(database::Database& db, std::string_view workspace_id, std::string_view auth_text,
                                         const std::string& name, const std::optional<api_config::ApiProfile>& existing) {
    reconcile_codex_oauth(auth_text);
    const std::string sealed = TRY_MSG(secrets::encrypt_value(auth_text));
    if (existing) {
        // Starts from a copy of the stored record so that its other settings survive; only the
        // name and the payload are replaced, and the id stays valid for whoever refers to it.
        auto edit = core::copy_record<api_config::ProfileEdit>(*existing);
        edit.name = name;
        TRY_MSG(api_config::update_profile_full(db, edit, api_config::kAuthOAuth, api_config::PayloadChange(std::in_place, sealed)));
        return existing->id;
    }
    api_config::NewProfile row;
    row.id = TRY_MSG(api_config::new_profile_id());
    row.name = name;
    row.provider = kCodexOAuthProvider;
    row.tool_id = kCodex;
    // A profile of a remote workspace starts with the proxy off, and the settings are then not
    // even read. A local one takes the default configured for Codex.
    row.use_proxy = !workspace::remote_host_id(workspace_id) && codex_use_proxy_default(db);
    row.auth_type = api_config::kAuthOAuth;
    row.oauth_payload = sealed;
    row.workspace_id = std::string(workspace_id);
    TRY_MSG(api_config::insert_profile(db, row));
    return row.id;
}

Fallible<std::string> oauth_profile_auth_json(const api_config::ApiProfile& profile) {
    std::string stored = TRY(open_payload(profile));
    const auto identity = parse_auth_identity(stored);
    // Without an identity there is no account to compare with a vault entry, so the stored text is
    // returned unchanged.
    if (!identity) return stored;
    // The vault is keyed by e-mail, but two accounts may share one: only the same account's copy.
    if (auto vault = api_config::vault_lookup_credentials(kCodex, identity->email)) {
        if (auto vault_identity = parse_auth_identity(*vault); vault_identity && same_identity(*vault_identity, *identity))
            return *vault;
    }
    return stored;
}

Fallible<std::optional<CodexIdentity>> codex_account_info(database::Database& db, ssh::SshConnectionPool& pool,
                                                          const std::optional<std::string>& profile_id,
                                                          std::string_view workspace_id) {
    std::optional<std::string> text;
    if (profile_id) {
        const auto profile = TRY_MSG(api_config::get_profile(db, *profile_id));
        // An unknown id, a profile of another kind and one without a payload all give "no account"
        // and not an error. A payload that is there but cannot be decrypted is an error.
        if (!profile || profile->auth_type != api_config::kAuthOAuth || !profile->oauth_payload) return std::nullopt;
        text = TRY(oauth_profile_auth_json(*profile));
    } else {
        text = TRY(read_current_auth_text(pool, workspace_id));
    }
    if (!text) return std::nullopt;
    return parse_auth_identity(*text);
}

Fallible<api_config::ApiProfile> import_codex_oauth_as_profile(database::Database& db, ssh::SshConnectionPool& pool,
                                                               const std::string& name, std::string_view workspace_id) {
    // The name is checked before any file or network access. The trimmed form is the one stored.
    const std::string trimmed = core::trim(name);
    if (trimmed.empty()) return std::unexpected(core::say("api_config.name_empty", "档案名称不能为空"));
    const auto text = TRY(read_current_auth_text(pool, workspace_id));
    if (!text) return std::unexpected(core::say("accounts.codex_not_logged_in", "当前未登录 Codex 账号（auth.json 不存在）"));
    const auto identity = parse_auth_identity(*text);
    if (!identity)
        return std::unexpected(core::say("accounts.codex_not_oauth_import", "当前 auth.json 不是 OAuth 模式（缺少 tokens.id_token），无法导入为账号档案"));
    // Importing the same account twice into one workspace therefore renames and refreshes the
    // first profile and does not add a second.
    const auto existing = TRY(find_profile_by_identity(db, workspace_id, *identity));
    const auto id = TRY(save_oauth_profile(db, workspace_id, *text, trimmed, existing));
    // Read back from the database so that the caller gets the row as stored, including values that
    // the insert or update did not take from here.
    auto profile = TRY_MSG(api_config::get_profile(db, id));
    if (!profile) return std::unexpected(core::say("accounts.imported_unread", "导入 OAuth 档案后无法查询到记录"));
    return *profile;
}

nlohmann::ordered_json to_json(const CodexAuthStatus& status) { return core::record_json(status); }
core::RecordType record_type(const CodexAuthStatus*) { return core::record_type_of<CodexAuthStatus>("CodexAuthStatus"); }

// Local and remote differ on failure: a remote file that exists but cannot be read is an error,
// while a local one is reported as existing with no valid content.
Fallible<CodexAuthStatus> codex_auth_status(ssh::SshConnectionPool& pool, std::string_view workspace_id) {
    std::optional<std::string> text;
    std::string path;
    bool exists = false;
    bool local = false;
    if (auto host = workspace::remote_host_id(workspace_id)) {
        path = TRY(remote_auth_json_path(pool, *host));
        text = TRY(read_remote_optional(pool, *host, path));
        exists = text.has_value();
    } else {
        local = true;
        const auto file = TRY(auth_json_path());
        path = core::lossy_utf8(file.string());
        std::error_code ec;
        // The error_code overload does not throw; a path that cannot be examined counts as not
        // existing.
        exists = std::filesystem::exists(file, ec);
        if (exists) text = workspace::read_local_text(file, "").value_or(std::nullopt);  // unreadable counts as empty
    }
    // A missing file is classified as empty text, so mode and valid are set on every path.
    const auto [mode, valid] = classify_auth_text(text.value_or(std::string()));
    bool conflict = false;
    // Only a local login is compared with this machine's environment. A variable that is empty or
    // not valid UTF-8 is no conflict.
    if (local && mode == "oauth") {
        const auto env_key = core::child_env_var("OPENAI_API_KEY");
        conflict = env_key && !env_key->empty() && core::is_valid_utf8(*env_key);
    }
    return CodexAuthStatus{mode, valid, exists, path, conflict};
}

}  // namespace tarnlex::codex_config
