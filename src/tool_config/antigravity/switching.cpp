/*
 * Answers questions about the Antigravity login and changes which profile is in use, keeping the
 * database's active mark and the keyring's live item in step. Switching decrypts and checks a
 * profile's credential, puts it into the live item and then marks the profile active. Deleting
 * goes the other way and empties the live item only if the deleted profile was the active one.
 * Renaming and listing touch just the database.
 */
#include "tool_config/antigravity/switching.h"

#include <fmt/format.h>

#include "api_config/profile_store.h"
#include "core/error.h"
#include "core/say.h"
#include "core/text.h"
#include "secrets/local_crypto.h"
#include "tool_config/antigravity/keyring.h"
#include "tool_config/profiles.h"

namespace tarnlex::tool_config::antigravity {
namespace {

Fallible<void> refuse_remote_account(std::string_view workspace_id, std::string_view action) {
    if (auto refusal = remote_refusal(workspace_id, action)) return std::unexpected(std::move(*refusal));
    return {};
}

// Keeps two failures apart: a database error passes through as it is, while a missing row gets its
// own message with the id.
Fallible<api_config::ApiProfile> existing_profile(database::Database& db, const std::string& id) {
    auto found = TRY_MSG(api_config::get_profile(db, id));
    if (!found) return std::unexpected(core::say("tool_config.profile_gone", "档案不存在: {id}", {id}));
    return std::move(*found);
}

}  // namespace

Fallible<AuthStatus> auth_status(Keyring& keyring) { return auth_status_of(TRY(read_credentials(keyring))); }

Fallible<std::vector<api_config::ApiProfile>> list_profiles(database::Database& db, std::string_view workspace_id) {
    return core::as_message(api_config::list_profiles_for_tool(db, workspace_id, kAntigravity));
}

Fallible<void> switch_profile(database::Database& db, Keyring& keyring, const std::optional<std::string>& id,
                              std::string_view workspace_id) {
    TRY(refuse_remote_account(workspace_id, core::say("tool_config.action.switch_antigravity", "切换 Antigravity 账号")));
    if (!id) return set_active_profile(db, workspace_id, kAntigravity, std::nullopt);
    const auto profile = TRY(existing_profile(db, *id));
    if (!profile.oauth_payload) return std::unexpected(core::say("tool_config.no_login_data", "该账号档案缺少登录凭据"));
    const auto plain = TRY_MSG(secrets::decrypt_value(*profile.oauth_payload));
    // The payload is checked before the keyring write, so a damaged one leaves the current login
    // in place.
    if (!parse_credentials(plain)) return std::unexpected(core::say("tool_config.login_damaged", "该档案里的登录凭据已损坏或为空，无法切换"));
    // The login first, the activation last: a failed write leaves the previous profile active.
    TRY(keyring.write(Entry::Live, without_stored_email(plain)));
    return set_active_profile(db, workspace_id, kAntigravity, id);
}

Fallible<void> delete_profile(database::Database& db, Keyring& keyring, const std::string& id,
                              std::string_view workspace_id) {
    TRY(refuse_remote_account(workspace_id, core::say("tool_config.action.delete_antigravity", "删除 Antigravity 账号档案")));
    // Read before the row is deleted, because afterwards the deleted profile could no longer be
    // recognised as the active one.
    const auto active = TRY(active_local_profile(db, kAntigravity));
    TRY_MSG(api_config::delete_profile_row(db, id));
    if (!active || active->id != id) return {};
    TRY(set_active_profile(db, workspace_id, kAntigravity, std::nullopt));
    return keyring.remove(Entry::Live);
}

Fallible<void> update_profile(database::Database& db, const std::string& id, std::string_view name, bool use_proxy) {
    const auto trimmed = core::trim(name);
    if (trimmed.empty()) return std::unexpected(core::say("tool_config.account_name_empty", "账号名称不能为空"));
    const auto p = TRY(existing_profile(db, id));
    // Fields other than the name and proxy flag are copied from the current row, because the edit
    // carries a full set of values.
    api_config::ProfileEdit edit{p.id, trimmed, p.provider, p.api_key, p.base_url, p.model, use_proxy, p.key_auth_type};
    TRY_MSG(api_config::update_profile_basic(db, edit));
    return {};
}

Fallible<std::optional<CredentialInfo>> account_info(database::Database& db, Keyring& keyring,
                                                     const std::optional<std::string>& profile_id) {
    if (!profile_id) return read_credentials(keyring);
    const auto found = TRY_MSG(api_config::get_profile(db, *profile_id));
    // A missing profile, a missing payload and one that does not decrypt all give none; only a
    // failed database read is an error.
    if (!found || !found->oauth_payload) return std::optional<CredentialInfo>();
    const auto plain = secrets::decrypt_value(*found->oauth_payload);
    if (!plain) return std::optional<CredentialInfo>();
    return parse_credentials(*plain);
}

}  // namespace tarnlex::tool_config::antigravity
