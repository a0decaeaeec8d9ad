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
    auto profiles = api_config::list_profiles_for_tool(db, api_config::kLocalWorkspace, kKimiCode);
    if (!profiles) return std::nullopt;
    for (const auto& p : *profiles) {
        if (p.auth_type != api_config::kAuthOAuth || !p.oauth_payload) continue;
        auto plain = secrets::decrypt_value(*p.oauth_payload);
        if (!plain) continue;
        if (quotas::kimi_token_identity(*plain) == identity) return p.id;
    }
    return std::nullopt;
}

Fallible<api_config::ApiProfile> save_oauth_profile(database::Database& db, std::string_view snapshot,
                                                    std::string_view name) {
    const auto trimmed = core::trim(name);
    if (trimmed.empty()) return std::unexpected(std::string("账号名称不能为空"));
    const auto sealed = TRY_MSG(secrets::encrypt_value(snapshot));
    if (auto id = find_matching_oauth_profile(db, snapshot)) {
        api_config::ProfileEdit edit{*id, trimmed, std::string(kOAuthProvider), "", "", "", false,
                                     std::string(api_config::kAuthAuto)};
        TRY_MSG(api_config::update_profile_full(db, edit, api_config::kAuthOAuth, std::optional<std::string>(sealed)));
        auto saved = TRY_MSG(api_config::get_profile(db, *id));
        if (!saved) return std::unexpected(std::string("更新账号档案后读取失败"));
        return std::move(*saved);
    }
    api_config::NewProfile row;
    row.id = TRY_MSG(api_config::new_profile_id());
    row.name = trimmed;
    row.provider = kOAuthProvider;
    row.tool_id = kKimiCode;
    row.auth_type = api_config::kAuthOAuth;
    row.oauth_payload = sealed;
    row.workspace_id = std::string(api_config::kLocalWorkspace);
    TRY_MSG(api_config::insert_profile(db, row));
    auto saved = TRY_MSG(api_config::get_profile(db, row.id));
    if (!saved) return std::unexpected(std::string("创建账号档案后读取失败"));
    return std::move(*saved);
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
