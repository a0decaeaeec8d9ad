/*
 * Saves the Kimi login as an OAuth profile and moves it aside while the user logs in afresh.
 * hand_over bundles the Kimi-specific steps as callbacks, and prepare_new_login and
 * finalize_new_login pass that bundle to the shared login code. The state between those calls is
 * on disk: the credentials folder and its parked backup. After prepare comes either finalize or
 * abort; import_oauth_as_profile stands apart and saves the current login without moving it.
 */
#include "tool_config/kimi_code/logins.h"

#include <fmt/format.h>

#include "api_config/profile_store.h"
#include "quotas/kimi_identity.h"
#include "secrets/local_crypto.h"
#include "tool_config/kimi_code/account.h"
#include "tool_config/kimi_code/config_file.h"
#include "tool_config/kimi_code/credentials.h"
#include "tool_config/kimi_code/paths.h"
#include "tool_config/profile_switch.h"
#include "core/say.h"

namespace fs = std::filesystem;

namespace tarnlex::tool_config::kimi_code {
namespace {

// Whether a stored profile holds the login parked in a backup folder (an empty one holds nothing).
bool backup_is_held(database::Database& db, const fs::path& backup) {
    // A failed read counts as held just when the folder lists no json files. If files are there
    // but cannot be read, the answer is false, so the backup is not taken for a saved login.
    auto snapshot = read_credentials_snapshot(backup);
    if (!snapshot) return list_json_files(backup).empty();
    return find_matching_oauth_profile(db, *snapshot).has_value();
}

std::string name_or_default(database::Database& db, const std::optional<std::string>& name, std::string_view snapshot) {
    auto given = given_name(name);
    return given ? *given : default_profile_name(db, snapshot);
}

// Returns true when a login was moved away and false when there was none to move.
Fallible<bool> park_login(database::Database& db) {
    const auto dir = TRY(credentials_dir());
    const auto backup = TRY(adding_new_credentials_path());
    // A backup left by an earlier hand-over may hold a login no profile saved.
    retire_backup(backup, backup_is_held(db, backup));
    if (list_json_files(dir).empty()) return false;
    std::error_code ec;
    // Moves the whole folder in one step, so files other than json go along and return with an
    // abort.
    fs::rename(dir, backup, ec);
    if (ec) return std::unexpected(core::say("accounts.login_unmoved", "挪走当前登录态失败: {reason}", {ec.message()}));
    return true;
}

// The held check looks the parked login up in the database again, so it reflects the profiles
// saved up to this call. If the backup path cannot be resolved, that step is skipped.
void settle_login(database::Database& db) {
    fix_default_model();
    if (auto backup = adding_new_credentials_path()) retire_backup(*backup, backup_is_held(db, *backup));
}

// The callbacks keep a reference to db, so the bundle must not outlive it; the callers here use it
// within a single call. The current callback turns a read failure into no value instead of an
// error.
LoginHandOver hand_over(database::Database& db) {
    return {.current = []() -> Fallible<std::optional<std::string>> {
                auto current = read_current_credentials();
                if (!current) return std::nullopt;
                return std::move(*current);
            },
            .held = [&db](std::string_view snapshot) { return find_matching_oauth_profile(db, snapshot).has_value(); },
            .save = [&db](const std::optional<std::string>& name, std::string_view snapshot) {
                return save_oauth_profile(db, snapshot, name_or_default(db, name, snapshot));
            },
            .park = [&db] { return park_login(db); },
            .settle = [&db](const api_config::ApiProfile&) { settle_login(db); },
            .no_login = core::say("tool_config.kimi_no_new_login", "没有检测到新的登录态，请确认已在终端里完成 kimi login")};
}

}  // namespace

std::optional<std::string> find_matching_oauth_profile(database::Database& db, std::string_view snapshot) {
    const auto identity = quotas::kimi_token_identity(snapshot);
    // Without this return a snapshot with no identity would equal a saved one that has none
    // either, and the wrong profile would be taken as its match.
    if (!identity) return std::nullopt;
    return find_oauth_profile(db, kKimiCode, [&](const api_config::ApiProfile&, const std::string& saved) {
        return quotas::kimi_token_identity(saved) == identity;
    });
}

Fallible<api_config::ApiProfile> save_oauth_profile(database::Database& db, std::string_view snapshot,
                                                    std::string_view name) {
    static constexpr OAuthProfileKind kKimiLogin{kKimiCode, kOAuthProvider, "更新账号档案后读取失败", "创建账号档案后读取失败"};
    // The match by identity is made here and passed along, so logging in again to a known account
    // updates its profile instead of adding a second one.
    return save_oauth_login(db, kKimiLogin, name, snapshot, find_matching_oauth_profile(db, snapshot));
}

Fallible<PrepareLogin> prepare_new_login(database::Database& db) { return prepare_login(hand_over(db)); }

Fallible<api_config::ApiProfile> finalize_new_login(database::Database& db, const std::optional<std::string>& name) {
    return finalize_login(hand_over(db), name);
}

Fallible<void> abort_new_login() {
    const auto dir = TRY(credentials_dir());
    const auto backup = TRY(adding_new_credentials_path());
    std::error_code ec;
    // No backup means nothing was parked. Returning here keeps the removal below from deleting the
    // one login there is.
    if (!fs::exists(backup, ec)) return {};
    // The target must be gone before the rename, since a folder with files in it cannot be
    // replaced. The rename sets ec anew, so the error reported is its own.
    fs::remove_all(dir, ec);
    fs::rename(backup, dir, ec);
    if (ec) return std::unexpected(core::say("accounts.login_unrestored", "还原登录态失败: {reason}", {ec.message()}));
    return {};
}

// With no login to read, the error from read_current_credentials is returned and no profile is
// written.
Fallible<api_config::ApiProfile> import_oauth_as_profile(database::Database& db, const std::optional<std::string>& name) {
    const auto current = TRY(read_current_credentials());
    return save_oauth_profile(db, current, name_or_default(db, name, current));
}

}  // namespace tarnlex::tool_config::kimi_code
