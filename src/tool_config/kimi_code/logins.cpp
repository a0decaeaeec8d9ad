#include "tool_config/kimi_code/logins.h"

#include <fmt/format.h>

#include "api_config/message.h"
#include "api_config/profile_store.h"
#include "core/text.h"
#include "quotas/kimi_identity.h"
#include "secrets/local_crypto.h"
#include "tool_config/kimi_code/account.h"
#include "tool_config/kimi_code/config_file.h"
#include "tool_config/kimi_code/credentials.h"
#include "tool_config/kimi_code/paths.h"
#include "tool_config/profile_switch.h"

namespace fs = std::filesystem;

namespace tarnlex::tool_config::kimi_code {
namespace {

// Whether a stored profile holds the login parked in a backup folder (an empty one holds nothing).
bool backup_is_held(database::Database& db, const fs::path& backup) {
    auto snapshot = read_credentials_snapshot(backup);
    if (!snapshot) return list_json_files(backup).empty();
    return find_matching_oauth_profile(db, *snapshot).has_value();
}

std::string name_or_default(database::Database& db, const std::optional<std::string>& name, std::string_view snapshot) {
    if (name) {
        auto trimmed = core::trim(*name);
        if (!trimmed.empty()) return trimmed;
    }
    return default_profile_name(db, snapshot);
}

}  // namespace

std::optional<std::string> find_matching_oauth_profile(database::Database& db, std::string_view snapshot) {
    const auto identity = quotas::kimi_token_identity(snapshot);
    if (!identity) return std::nullopt;
    return find_oauth_profile(db, kKimiCode, [&](const api_config::ApiProfile&, const std::string& saved) {
        return quotas::kimi_token_identity(saved) == identity;
    });
}

Fallible<api_config::ApiProfile> save_oauth_profile(database::Database& db, std::string_view snapshot,
                                                    std::string_view name) {
    static constexpr OAuthProfileKind kKimiLogin{kKimiCode, kOAuthProvider, "更新账号档案后读取失败", "创建账号档案后读取失败"};
    return save_oauth_login(db, kKimiLogin, name, snapshot, find_matching_oauth_profile(db, snapshot));
}

Fallible<PrepareLogin> prepare_new_login(database::Database& db) {
    const auto dir = TRY(credentials_dir());
    const auto backup = TRY(adding_new_credentials_path());
    PrepareLogin result;
    if (auto current = read_current_credentials()) {
        const bool known = find_matching_oauth_profile(db, *current).has_value();
        auto saved = save_oauth_profile(db, *current, default_profile_name(db, *current));
        result.silent_imported = !known && saved.has_value();
    }
    // A backup left by an earlier hand-over may hold a login no profile saved.
    retire_backup(backup, backup_is_held(db, backup));
    if (!list_json_files(dir).empty()) {
        std::error_code ec;
        fs::rename(dir, backup, ec);
        if (ec) return std::unexpected(fmt::format("挪走当前登录态失败: {}", ec.message()));
        result.had_previous = true;
    }
    return result;
}

Fallible<api_config::ApiProfile> finalize_new_login(database::Database& db, const std::optional<std::string>& name) {
    const auto backup = TRY(adding_new_credentials_path());
    auto fresh = read_current_credentials();
    if (!fresh) return std::unexpected(std::string("没有检测到新的登录态，请确认已在终端里完成 kimi login"));
    fix_default_model();
    // The new login is saved before the parked one goes, so a failed save leaves abort possible.
    auto saved = TRY(save_oauth_profile(db, *fresh, name_or_default(db, name, *fresh)));
    retire_backup(backup, backup_is_held(db, backup));
    return saved;
}

Fallible<void> abort_new_login() {
    const auto dir = TRY(credentials_dir());
    const auto backup = TRY(adding_new_credentials_path());
    std::error_code ec;
    if (!fs::exists(backup, ec)) return {};
    fs::remove_all(dir, ec);
    fs::rename(backup, dir, ec);
    if (ec) return std::unexpected(fmt::format("还原登录态失败: {}", ec.message()));
    return {};
}

Fallible<api_config::ApiProfile> import_oauth_as_profile(database::Database& db, const std::optional<std::string>& name) {
    const auto current = TRY(read_current_credentials());
    return save_oauth_profile(db, current, name_or_default(db, name, current));
}

}  // namespace tarnlex::tool_config::kimi_code
