/*
 * Moves Antigravity logins between the keyring's live and snapshot items and encrypted profiles in
 * the database. Adding an account runs through the generic prepare_login and finalize_login, which
 * get this tool's steps as the callbacks built in hand_over; aborting and importing work on the
 * keyring directly. Saving goes through save_oauth_profile, which looks for a profile of the same
 * account before it creates one. The snapshot item is the state shared between the separate
 * prepare, finalize and abort calls, so a hand-over can be resumed or undone from the keyring
 * alone.
 */
#include "tool_config/antigravity/logins.h"

#include <fmt/format.h>

#include "api_config/profile_store.h"
#include "core/error.h"
#include "core/log.h"
#include "core/say.h"
#include "database/settings.h"
#include "proxies/network_proxy.h"
#include "secrets/local_crypto.h"
#include "tool_config/antigravity/account.h"
#include "tool_config/antigravity/credentials.h"
#include "tool_config/antigravity/keyring.h"

namespace tarnlex::tool_config::antigravity {
namespace {

// Turns an optional refusal into an error, so that callers can leave through TRY before they touch
// the keyring or the database.
Fallible<void> refuse_remote(std::string_view workspace_id, std::string_view action) {
    if (auto refusal = remote_refusal(workspace_id, action)) return std::unexpected(std::move(*refusal));
    return {};
}

// Reads the row again after a write, so the caller gets what the database holds; a row that is not
// there becomes an error with the caller's text.
Fallible<api_config::ApiProfile> read_back(database::Database& db, const std::string& id, std::string_view missing) {
    auto saved = TRY_MSG(api_config::get_profile(db, id));
    if (!saved) return std::unexpected(std::string(missing));
    return std::move(*saved);
}

bool new_profile_uses_proxy(database::Database& db) {
    const auto settings = database::all_settings_or_empty(database::get_all_settings(db, db.main()));
    return proxies::proxy_enabled_for(settings, kAntigravity);
}

// Whether a parked text may go: a marker, no valid login, or one a profile holds (saved now when
// none does yet, as prepare's silent save may have failed).
Fallible<void> ensure_saved(database::Database& db, std::string_view parked) {
    // The marker is tested first because it is no credential. The save passes no name, so a new
    // profile is called after its e-mail or gets the default name.
    if (parked == kNoPreviousLogin || !parse_credentials(parked) || find_matching_oauth_profile(db, parked)) return {};
    TRY(save_oauth_profile(db, std::nullopt, parked));
    return {};
}

// Failures are logged, not returned, because the new login is already saved when this runs. A
// snapshot that could not be saved to a profile stays in the keyring.
void retire_snapshot(database::Database& db, Keyring& keyring) {
    auto parked = keyring.read(Entry::Snapshot);
    if (!parked || !*parked) return;
    if (auto saved = ensure_saved(db, **parked); !saved) {
        core::log::warn(kLogTarget, "[antigravity] 之前的登录未能入档，保留暂存凭据: {}", saved.error());
        return;
    }
    if (auto removed = keyring.remove(Entry::Snapshot); !removed)
        core::log::warn(kLogTarget, "[antigravity] 清理暂存凭据失败: {}", removed.error());
}

// Returns true when a live login was moved to the snapshot, and false when there was none to move.
// With live A and snapshot B, B is first saved to a profile, then A overwrites the snapshot and
// the live item is removed.
Fallible<bool> park_login(database::Database& db, Keyring& keyring) {
    auto live = TRY(keyring.read(Entry::Live));
    const auto parked = TRY(keyring.read(Entry::Snapshot));
    // An earlier hand-over was interrupted after parking: put that login back before parking again.
    if (!live && parked && *parked != kNoPreviousLogin) {
        // Written before the snapshot is removed, so a failure between the two leaves the login in
        // both items, not in neither. The variable parked keeps its text, equals live from here
        // on, and so skips the save check below.
        TRY(keyring.write(Entry::Live, *parked));
        TRY(keyring.remove(Entry::Snapshot));
        live = parked;
    }
    // A snapshot that exists at this point can only be the marker, since the branch above has
    // handled any other text.
    if (!live) {
        // Without it, abort could not tell this hand-over from none and would have to guess.
        if (!parked) TRY(keyring.write(Entry::Snapshot, kNoPreviousLogin));
        return false;
    }
    // A login parked by an unfinished hand-over is overwritten only once a profile holds it.
    if (parked && *parked != *live)
        if (auto saved = ensure_saved(db, *parked); !saved)
            return std::unexpected(core::say("tool_config.antigravity_parked_unsaved", "暂存的上一个 Antigravity 登录未能入档，已停止以免丢失: {reason}", {saved.error()}));
    // Copy first, remove second: if the removal fails, both items hold the same login, and the
    // next attempt passes the comparison above.
    TRY(keyring.write(Entry::Snapshot, *live));
    TRY(keyring.remove(Entry::Live));
    return true;
}

// The login in place is taken with its e-mail address, as profiles keep it.
LoginHandOver hand_over(database::Database& db, Keyring& keyring, std::string_view workspace_id) {
    // The callbacks hold references to db and keyring and a view of workspace_id, so the result
    // must not outlive the caller's arguments. Both callers hand it straight on as an argument.
    return {.current = [&db, &keyring]() -> Fallible<std::optional<std::string>> {
                return fetch_google_email(db, TRY(require_login(keyring)));
            },
            .held = [&db](std::string_view login) { return find_matching_oauth_profile(db, login).has_value(); },
            .save = [&db](const std::optional<std::string>& name, std::string_view login) {
                return save_oauth_profile(db, name, login);
            },
            .park = [&db, &keyring] { return park_login(db, keyring); },
            .settle = [&db, &keyring, workspace_id](const api_config::ApiProfile& saved) {
                // Retiring only logs its failures, so the activation runs whether or not the
                // snapshot could be dropped.
                retire_snapshot(db, keyring);
                activate_profile(db, workspace_id, saved.id);
            },
            .no_login = {},
            .save_held = false};
}

}  // namespace

std::optional<MatchedProfile> find_matching_oauth_profile(database::Database& db, std::string_view credential) {
    const auto wanted = account_identity(credential);
    auto profiles = api_config::list_profiles_for_tool(db, api_config::kLocalWorkspace, kAntigravity);
    if (!profiles) return std::nullopt;
    for (auto& p : *profiles) {
        // Profiles without a payload, or with one that does not decrypt, are passed over so that
        // one bad row does not stop the search.
        if (!p.oauth_payload) continue;
        auto plain = secrets::decrypt_value(*p.oauth_payload);
        if (!plain) continue;
        if (same_account(wanted, account_identity(*plain))) return MatchedProfile{std::move(p), std::move(*plain)};
    }
    return std::nullopt;
}

Fallible<api_config::ApiProfile> save_oauth_profile(database::Database& db, const std::optional<std::string>& name,
                                                    std::string_view credential) {
    const auto wanted_name = given_name(name);
    if (auto match = find_matching_oauth_profile(db, credential)) {
        std::string text(credential);
        // The stored text is replaced whole, so an address known only to the old payload has to be
        // copied over first or it would be lost.
        if (!stored_email(text))
            if (auto known = stored_email(match->credential)) text = with_stored_email(text, *known);
        const auto sealed = TRY_MSG(secrets::encrypt_value(text));
        const auto& old = match->profile;
        // The three empty strings clear the key, base URL and model, which an OAuth profile does
        // not use.
        api_config::ProfileEdit edit{old.id, wanted_name.value_or(old.name), std::string(kOAuthProvider), "", "", "",
                                     old.use_proxy, std::string(api_config::kAuthAuto)};
        TRY_MSG(api_config::update_profile_full(db, edit, api_config::kAuthOAuth, std::optional<std::string>(sealed)));
        return read_back(db, old.id, "更新后读取档案失败");
    }
    api_config::NewProfile row;
    row.id = TRY_MSG(api_config::new_profile_id());
    row.name = wanted_name ? *wanted_name : stored_email(credential).value_or(std::string(kDefaultProfileName));
    row.provider = kOAuthProvider;
    row.tool_id = kAntigravity;
    row.use_proxy = new_profile_uses_proxy(db);
    row.auth_type = api_config::kAuthOAuth;
    // Encryption runs before the insert, so a failure here leaves no row behind.
    row.oauth_payload = TRY_MSG(secrets::encrypt_value(credential));
    row.workspace_id = std::string(api_config::kLocalWorkspace);
    TRY_MSG(api_config::insert_profile(db, row));
    return read_back(db, row.id, "创建后读取档案失败");
}

// Returns nothing because the profile is already stored by now; a failed activation must not make
// the save look failed.
void activate_profile(database::Database& db, std::string_view workspace_id, const std::string& profile_id) {
    if (auto activated = set_active_profile(db, workspace_id, kAntigravity, profile_id); !activated)
        core::log::warn(kLogTarget, "[antigravity] 档案已入库但激活失败: {}", activated.error());
}

Fallible<PrepareLogin> prepare_new_login(database::Database& db, Keyring& keyring, std::string_view workspace_id) {
    TRY(refuse_remote(workspace_id, core::say("tool_config.action.add_antigravity", "添加 Antigravity 账号")));
    // The current login is saved first, so adding an account can never lose it.
    return prepare_login(hand_over(db, keyring, workspace_id));
}

Fallible<api_config::ApiProfile> finalize_new_login(database::Database& db, Keyring& keyring,
                                                    const std::optional<std::string>& name, std::string_view workspace_id) {
    TRY(refuse_remote(workspace_id, core::say("tool_config.action.add_antigravity", "添加 Antigravity 账号")));
    return finalize_login(hand_over(db, keyring, workspace_id), name);
}

Fallible<void> abort_new_login(Keyring& keyring) {
    const auto parked = TRY(keyring.read(Entry::Snapshot));
    // No hand-over open: the current login is the user's, not a half-added one.
    if (!parked) return {};
    // The marker means there was no login before, so going back means removing whatever is live.
    // Any other text is the earlier login and is written over the live item.
    if (*parked == kNoPreviousLogin) {
        TRY(keyring.remove(Entry::Live));
    } else {
        TRY(keyring.write(Entry::Live, *parked));
    }
    // The snapshot goes last: if restoring fails, it is still there and the abort can be run
    // again.
    return keyring.remove(Entry::Snapshot);
}

Fallible<api_config::ApiProfile> import_oauth_as_profile(database::Database& db, Keyring& keyring, const std::string& name,
                                                         std::string_view workspace_id) {
    TRY(refuse_remote(workspace_id, core::say("tool_config.action.import_antigravity", "导入 Antigravity 账号")));
    const auto current = TRY(require_login(keyring));
    // Takes the live login without moving it, so unlike finalize no snapshot is read or retired
    // here.
    auto saved = TRY(save_oauth_profile(db, name, fetch_google_email(db, current)));
    activate_profile(db, workspace_id, saved.id);
    return saved;
}

}  // namespace tarnlex::tool_config::antigravity
