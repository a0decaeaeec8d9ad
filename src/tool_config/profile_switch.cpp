/*
 * Runs the steps that tools' profile commands have in common, with the tool's own part passed in
 * as a callback. Switching calls the file writer before it stores the activation, so an error from
 * the writer ends the switch with the activation untouched. Editing and deleting work the other
 * way round: the row changes first, and the callback runs only if that profile was the active
 * local one. For OAuth accounts, find_oauth_profile supplies the id that save_oauth_login takes as
 * match to choose between updating and inserting.
 */
#include "tool_config/profile_switch.h"

#include <fmt/format.h>

#include "core/error.h"
#include "core/log.h"
#include "core/say.h"
#include "core/text.h"
#include "secrets/local_crypto.h"
#include "tool_config/profiles.h"
#include "workspace/remote_path.h"

namespace tarnlex::tool_config {

Fallible<api_config::ApiProfile> read_profile(database::Database& db, const std::string& id) {
    // A database failure and a missing row are separate cases: the first returns here, the second
    // gets its own message below.
    auto found = TRY_MSG(api_config::get_profile(db, id));
    if (!found) return std::unexpected(core::say("tool_config.profile_gone", "档案不存在: {id}", {id}));
    return std::move(*found);
}

Fallible<std::string> open_saved_login(const api_config::ApiProfile& profile) {
    if (!profile.oauth_payload) return std::unexpected(core::say("tool_config.no_login_data", "该账号档案缺少登录凭据"));
    return core::as_message(secrets::decrypt_value(*profile.oauth_payload));
}

std::optional<std::string> find_oauth_profile(database::Database& db, std::string_view tool_id, const SameLogin& same) {
    auto profiles = api_config::list_profiles_for_tool(db, api_config::kLocalWorkspace, tool_id);
    // A failed listing looks the same to the caller as no match.
    if (!profiles) return std::nullopt;
    for (const auto& p : *profiles) {
        if (p.auth_type != api_config::kAuthOAuth || !p.oauth_payload) continue;
        auto plain = secrets::decrypt_value(*p.oauth_payload);
        // The first match in list order wins, so `same` should accept only logins of one account.
        if (plain && same(p, *plain)) return p.id;
    }
    return std::nullopt;
}

Fallible<api_config::ApiProfile> save_oauth_login(database::Database& db, const OAuthProfileKind& kind, std::string_view name,
                                                  std::string_view login, const std::optional<std::string>& match) {
    const auto trimmed = core::trim(name);
    if (trimmed.empty()) return std::unexpected(core::say("tool_config.account_name_empty", "账号名称不能为空"));
    // The login is encrypted before any row is touched, so a failure here changes nothing; only
    // the sealed form is stored.
    const auto sealed = TRY_MSG(secrets::encrypt_value(login));
    if (match) {
        // The blanks are the key, base URL and model, in the same positions as in
        // key_profile_edit. An OAuth profile uses none of them, so values left in the matched row
        // are not carried over.
        api_config::ProfileEdit edit{*match, trimmed, std::string(kind.provider), "", "", "", false,
                                     std::string(api_config::kAuthAuto)};
        TRY_MSG(api_config::update_profile_full(db, edit, api_config::kAuthOAuth, std::optional<std::string>(sealed)));
        // Read back so that the caller gets the stored row, including anything the edit did not
        // set.
        auto saved = TRY_MSG(api_config::get_profile(db, *match));
        if (!saved) return std::unexpected(std::string(kind.reread_after_update));
        return std::move(*saved);
    }
    api_config::NewProfile row;
    row.id = TRY_MSG(api_config::new_profile_id());
    row.name = trimmed;
    row.provider = kind.provider;
    row.tool_id = kind.tool_id;
    row.auth_type = api_config::kAuthOAuth;
    row.oauth_payload = sealed;
    // Logins are saved in the local workspace, which is also the only one find_oauth_profile
    // searches.
    row.workspace_id = std::string(api_config::kLocalWorkspace);
    TRY_MSG(api_config::insert_profile(db, row));
    auto saved = TRY_MSG(api_config::get_profile(db, row.id));
    if (!saved) return std::unexpected(std::string(kind.reread_after_create));
    return std::move(*saved);
}

Fallible<std::string> insert_key_profile(database::Database& db, std::string_view tool_id, const KeyProfileText& text,
                                         std::string_view workspace_id) {
    api_config::NewProfile row;
    row.id = TRY_MSG(api_config::new_profile_id());
    row.name = core::trim(text.name);
    row.provider = core::trim(text.provider);
    row.api_key = core::trim(text.api_key);
    // Stored untrimmed on purpose: each tool has its own URL form and must apply it before the
    // call.
    row.base_url = text.base_url;
    row.tool_id = tool_id;
    row.model = core::trim(text.model);
    row.workspace_id = std::string(workspace_id);
    TRY_MSG(api_config::insert_profile(db, row));
    return row.id;
}

api_config::ProfileEdit key_profile_edit(const std::string& id, const KeyProfileText& text) {
    return {id,
            core::trim(text.name),
            core::trim(text.provider),
            core::trim(text.api_key),
            std::string(text.base_url),
            core::trim(text.model),
            false,
            std::string(api_config::kAuthAuto)};
}

Fallible<void> switch_to_profile(database::Database& db, std::string_view tool_id, const std::optional<std::string>& id,
                                 std::string_view workspace_id, const ProfileWriter& write_here,
                                 const ProfileWriter& write_on_host, const SwitchLog& log) {
    std::optional<api_config::ApiProfile> profile;
    // The profile is read before either writer can run, so an unknown id fails with the files
    // untouched. Without an id the writer receives an empty optional and has to handle that case
    // itself.
    if (id) profile = TRY(read_profile(db, *id));
    return switch_after_files(
        db, tool_id, id, workspace_id,
        [&] { return workspace::remote_host_id(workspace_id) ? write_on_host(profile) : write_here(profile); }, log);
}

Fallible<void> switch_after_files(database::Database& db, std::string_view tool_id, const std::optional<std::string>& id,
                                  std::string_view workspace_id, const std::function<Fallible<void>()>& write_files,
                                  const SwitchLog& log) {
    // This must stay ahead of the activation: swapped, a failed write would leave a profile active
    // that the tool's files do not hold.
    TRY(write_files());
    TRY(set_active_profile(db, workspace_id, tool_id, id));
    if (workspace::remote_host_id(workspace_id))
        core::log::info(log.log_target, "[remote] {} in {} → {}", log.command, workspace_id, log.done);
    return {};
}

Fallible<void> update_and_reapply(database::Database& db, std::string_view tool_id, const api_config::ProfileEdit& edit,
                                  const std::function<Fallible<void>()>& reapply) {
    // The row is saved before reapply runs, so an error from reapply comes back with the edit
    // already stored.
    TRY_MSG(api_config::update_profile_basic(db, edit));
    const auto active = TRY(active_local_profile(db, tool_id));
    if (active && active->id == edit.id) TRY(reapply());
    return {};
}

Fallible<void> delete_and_clear(database::Database& db, std::string_view tool_id, const std::string& id,
                                const std::function<Fallible<void>(const api_config::ApiProfile& was_active)>& clear) {
    // Read before the deletion, while the row still exists; this copy is what clear later
    // receives, for example to learn which provider to remove.
    const auto active = TRY(active_local_profile(db, tool_id));
    TRY_MSG(api_config::delete_profile_row(db, id));
    if (!active || active->id != id) return {};
    // The activation is dropped before clear runs, so no profile is active even if clear fails.
    TRY(activate_local_profile(db, tool_id, std::nullopt));
    return clear(*active);
}

}  // namespace tarnlex::tool_config
