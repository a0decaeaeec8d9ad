/*
 * Lets the user log in to another Grok account while the present login is set aside, and stores
 * logins as profiles. park_login renames auth.json to a backup, or writes a marker if there was no
 * login; after that the new login is either saved through finalize_new_login or dropped by
 * abort_new_login, which puts the backup back. The state of a hand-over lives in these files
 * alone, so an abort also works after a restart.
 */
#include "tool_config/grok/logins.h"

#include <fmt/format.h>

#include "api_config/profile_store.h"
#include "core/error.h"
#include "core/files.h"
#include "core/say.h"
#include "core/text.h"
#include "secrets/local_crypto.h"
#include "tool_config/grok/paths.h"
#include "tool_config/profile_switch.h"
#include "tool_config/profiles.h"

namespace fs = std::filesystem;

namespace tarnlex::tool_config::grok {
namespace {

// symlink_status looks at the link itself, so a dangling link counts as present and is not
// mistaken for a free path.
bool grok_file_present(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Whether a stored profile holds the login parked in the backup; a backup without a login holds
// nothing anyone could lose, but is kept all the same (it may be the user's own file).
bool grok_backup_is_held(database::Database& db, const fs::path& backup) {
    auto text = core::read_file(backup);
    if (!text) return false;
    return find_matching_oauth_profile(db, *text).has_value();
}

void remove_grok_file_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

Fallible<bool> park_login(database::Database& db) {
    TRY(ensure_grok_home());
    const auto auth = TRY(auth_json_path());
    const auto backup = TRY(adding_new_auth_path());
    const auto marker = TRY(no_previous_marker_path());
    std::error_code ec;
    // A backup without auth.json is left from a hand-over that stopped after parking. It goes back
    // first and is then parked again below, so the old login is not passed over in favour of a
    // marker.
    if (grok_file_present(backup) && !grok_file_present(auth)) {
        fs::rename(backup, auth, ec);
        if (ec) return std::unexpected(core::say("accounts.interrupted_login_unrestored", "还原上次中断的登录凭据失败: {reason}", {ec.message()}));
    }
    if (!grok_file_present(auth)) {
        // Abort may then remove whatever login the user makes, and only then.
        auto marked = core::write_file_atomic(marker, "", core::NewFileMode::OwnerOnly);
        if (!marked) return std::unexpected(core::say("accounts.login_unstashed", "暂存当前登录凭据失败: {reason}", {marked.error()}));
        return false;
    }
    // An older backup beside a current login: saved by a profile, or kept with a stamp.
    retire_backup(backup, grok_backup_is_held(db, backup));
    // rename replaces an existing target, which is why the older backup was retired first.
    fs::rename(auth, backup, ec);
    if (ec) return std::unexpected(core::say("accounts.login_unstashed", "暂存当前登录凭据失败: {reason}", {ec.message()}));
    // With a backup in place, a marker from an earlier run would wrongly say there was no previous
    // login.
    remove_grok_file_quietly(marker);
    return true;
}

// Ends the hand-over. Removing the marker matters because a later abort_new_login would otherwise
// delete the login just made.
void settle_login(database::Database& db) {
    if (auto backup = adding_new_auth_path()) retire_backup(*backup, grok_backup_is_held(db, *backup));
    if (auto marker = no_previous_marker_path()) remove_grok_file_quietly(*marker);
}

// The callbacks keep db by reference, so the result must not outlive it; both callers pass it on
// as a temporary.
LoginHandOver hand_over(database::Database& db) {
    return {.current = []() -> Fallible<std::optional<std::string>> { return TRY(read_login_credentials()); },
            .held = [&db](std::string_view login) { return find_matching_oauth_profile(db, login).has_value(); },
            .save = [&db](const std::optional<std::string>& name, std::string_view login) {
                const auto given = given_name(name);
                return save_oauth_profile(db, given ? *given : default_profile_name(login), login);
            },
            .park = [&db] { return park_login(db); },
            .settle = [&db](const api_config::ApiProfile&) { settle_login(db); },
            .no_login = {}};
}

}  // namespace

std::optional<std::string> find_matching_oauth_profile(database::Database& db, std::string_view login_text) {
    const auto login = parse_auth(login_text);
    // Two logins without an email would otherwise match each other, and saving one could overwrite
    // the other.
    if (!login || core::is_blank(login->email)) return std::nullopt;
    const auto email = core::ascii_lower(login->email);
    return find_oauth_profile(db, kGrok, [&](const api_config::ApiProfile&, const std::string& saved) {
        auto stored = parse_auth(saved);
        return stored && core::ascii_lower(stored->email) == email;
    });
}

Fallible<api_config::ApiProfile> save_oauth_profile(database::Database& db, std::string_view name,
                                                    std::string_view login_text) {
    static constexpr OAuthProfileKind kGrokLogin{kGrok, kOAuthProvider, "更新后读取档案失败", "创建后读取档案失败"};
    return save_oauth_login(db, kGrokLogin, name, login_text, find_matching_oauth_profile(db, login_text));
}

// A text that holds no login and a login with a blank email both fall back to the fixed label.
std::string default_profile_name(std::string_view login_text) {
    auto login = parse_auth(login_text);
    auto email = login ? core::trim(login->email) : std::string();
    return email.empty() ? std::string("Grok 账号") : email;
}

Fallible<PrepareLogin> prepare_new_login(database::Database& db) { return prepare_login(hand_over(db)); }

Fallible<api_config::ApiProfile> finalize_new_login(database::Database& db, const std::optional<std::string>& name) {
    return finalize_login(hand_over(db), name);
}

Fallible<void> abort_new_login() {
    const auto auth = TRY(auth_json_path());
    const auto backup = TRY(adding_new_auth_path());
    const auto marker = TRY(no_previous_marker_path());
    const bool parked = grok_file_present(backup);
    // Without a parked login or the marker no hand-over is open: the login in place is the user's.
    if (!parked && !grok_file_present(marker)) return {};
    std::error_code ec;
    // With only the marker present, this step alone brings back the earlier state, which was no
    // login.
    if (grok_file_present(auth)) {
        fs::remove(auth, ec);
        if (ec) return std::unexpected(core::say("accounts.new_login_uncleared", "清理本次登录凭据失败: {reason}", {ec.message()}));
    }
    if (parked) {
        fs::rename(backup, auth, ec);
        if (ec) return std::unexpected(core::say("accounts.old_login_unrestored", "还原原账号凭据失败: {reason}", {ec.message()}));
    }
    // The marker goes last: if a step above fails it stays, and a second abort still knows the
    // hand-over is open.
    remove_grok_file_quietly(marker);
    return {};
}

Fallible<api_config::ApiProfile> import_oauth_as_profile(database::Database& db, std::string_view name) {
    // Reads the login in place and moves no file, so it needs no hand-over.
    const auto current = TRY(read_login_credentials());
    return save_oauth_profile(db, name, current);
}

Fallible<std::optional<AccountInfo>> account_info(database::Database& db, const std::optional<std::string>& profile_id) {
    if (!profile_id) return read_auth();
    auto found = TRY_MSG(api_config::get_profile(db, *profile_id));
    // For a given id, an unknown profile, one without a saved login and a payload that cannot be
    // decrypted all give an empty result; only a failed lookup is an error.
    if (!found || !found->oauth_payload) return std::optional<AccountInfo>();
    auto plain = secrets::decrypt_value(*found->oauth_payload);
    if (!plain) return std::optional<AccountInfo>();
    return parse_auth(*plain);
}

}  // namespace tarnlex::tool_config::grok
