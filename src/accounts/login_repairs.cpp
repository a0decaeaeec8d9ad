/*
 * Settles the login files on disk first, then carries the stored logins outward. A leftover backup
 * becomes a database profile and a parked Claude or Codex login goes back to its place; after that
 * the profiles are reconciled, each OAuth payload that opens is offered to the shared vault, and
 * the live Codex login follows. The helpers return nothing, so a step that fails cannot stop the
 * ones after it.
 */
#include "accounts/login_repairs.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "accounts/claude_login.h"
#include "api_config/claude_files.h"
#include "api_config/claude_oauth.h"
#include "api_config/profile_store.h"
#include "api_config/proxy_services.h"
#include "api_config/startup_sync.h"
#include "api_config/vault_link.h"
#include "codex_config/accounts.h"
#include "codex_config/codex_login.h"
#include "codex_config/home.h"
#include "codex_config/identity.h"
#include "core/file_logs.h"
#include "core/files.h"
#include "core/json_utils.h"
#include "core/local_time.h"
#include "core/log.h"
#include "core/text.h"
#include "secrets/local_crypto.h"
#include "secrets/oauth_vault.h"
#include "workspace/tool_paths.h"

namespace fs = std::filesystem;

namespace tarnlex::accounts {
namespace {

namespace ac = api_config;
constexpr std::string_view kRepairLogTarget = ac::kLogTarget;

// For messages only: the conversion is lossy, so the result must not be used to open a file.
std::string path_text(const fs::path& path) { return core::lossy_utf8(path.string()); }

bool has_local_claude_oauth_profile(database::Database& db) {
    auto profiles = ac::list_claude_profiles(db);
    if (!profiles) return true;  // unknown: importing could duplicate a login, so leave the backup
    for (const auto& p : *profiles)
        if (p.auth_type == ac::kAuthOAuth) return true;
    return false;
}

// An official login backup left by an older version becomes a profile when none holds a login.
void import_official_backup(database::Database& db, const fs::path& dir) {
    const fs::path backup = dir / ".credentials.json.official-backup";
    // The cheap file test comes first, so the database is queried only when a backup exists.
    if (!ac::path_exists(backup) || has_local_claude_oauth_profile(db)) return;
    auto text = core::read_file(backup);
    // Text without an access token is no login; the backup then stays where it is.
    if (!text || !ac::access_token_of_credentials(*text)) return;
    const std::string name = "官方 OAuth (auto-imported " + core::local_now_text("%Y-%m-%d") + ")";
    // The lambda gives TRY a place to return to: a failed id, sealing or insert all end up in
    // `inserted` and share one log branch.
    auto inserted = [&]() -> Result<void> {
        ac::NewProfile p;
        p.id = TRY(ac::new_profile_id());
        p.name = name;
        p.provider = std::string(ac::kOAuthProvider);
        p.tool_id = std::string(ac::kClaudeCode);
        p.use_proxy = ac::oauth_profile_use_proxy_default(db);
        p.auth_type = std::string(ac::kAuthOAuth);
        p.oauth_payload = TRY(ac::seal_oauth_envelope(*text, ac::read_claude_oauth_email()));
        p.workspace_id = std::string(ac::kLocalWorkspace);
        return ac::insert_profile(db, p);
    }();
    // Returning before the removal keeps the backup, so the next start can try again.
    if (!inserted) {
        core::log::warn(kRepairLogTarget, "迁移 .official-backup 失败（多实例并发或 DB 错误）: {}", inserted.error().display());
        return;
    }
    core::log::info(kRepairLogTarget, "已把 .credentials.json.official-backup 迁移为 OAuth 档案: {}", name);
    // The file goes only after the insert succeeded. Should the removal fail, the next start finds
    // the OAuth profile and does not import the backup twice.
    std::error_code ec;
    fs::remove(backup, ec);
    if (ec) core::log::warn(kRepairLogTarget, "删除已迁移的 .official-backup 失败（可忽略）: {}", ec.message());
}

// A prepare that never reached finalize or abort: the previous login goes back while no new one
// was written. The .claude.json copy goes back only with it, so an account file never pairs
// with another account's credentials.
void restore_interrupted_claude_login(const fs::path& dir) {
    const fs::path side = dir / ".credentials.json.adding-new";
    // Credentials that can be read win over the parked file, which is then left untouched.
    if (!ac::path_exists(side) || ac::read_claude_credentials_text()) return;
    // The rename uses up the parked file, so a later start finds nothing to restore.
    if (auto r = ac::rename_credential(side, dir / ".credentials.json"); !r) {
        core::log::warn(kRepairLogTarget, "启动时还原 .adding-new 失败: {}", r.error().display());
        return;
    }
    core::log::info(kRepairLogTarget, "启动时检测到未完成的新账号登录，已还原原账号凭证");
    const auto json_side = claude_json_side_path();
    const auto claude_json = workspace::claude_json_path();
    if (!json_side || !claude_json || !ac::path_exists(*json_side)) return;
    // A read error is turned into the error type of the write, so both failures meet in the one
    // check below.
    auto text = core::read_file(*json_side);
    auto copied = text ? core::write_file_atomic(*claude_json, *text)
                       : Fallible<void>(std::unexpected(text.error().message()));
    if (!copied) {
        core::log::warn(kRepairLogTarget, "启动时还原 .claude.json.adding-new 失败: {}", copied.error());
        return;
    }
    // The side copy is deleted only once its text has been written back; the error code keeps a
    // failed delete from throwing.
    std::error_code ec;
    fs::remove(*json_side, ec);
    core::log::info(kRepairLogTarget, "启动时检测到未完成的新账号登录，已还原 .claude.json");
}

void reconcile_with_vault(database::Database& db) {
    if (!secrets::current()) return;
    auto profiles = ac::list_all_profiles(db);
    if (!profiles) {
        core::log::warn(kRepairLogTarget, "[凭据共享库] 读取档案失败，跳过本次对账: {}", profiles.error().display());
        return;
    }
    // Counts logins passed on, not what the vault did with them: two Claude envelopes that open
    // and one Codex payload with an identity log 3.
    int handed = 0;
    for (const auto& p : *profiles) {
        if (p.auth_type != ac::kAuthOAuth || !p.oauth_payload) continue;
        if (p.tool_id == ac::kClaudeCode) {
            // An envelope that does not open is skipped without a log line and not counted.
            if (auto envelope = ac::open_oauth_envelope(p)) {
                ac::offer_credentials_to_vault(ac::kClaudeCode, envelope->email, envelope->credentials);
                ++handed;
            }
        } else if (p.tool_id == codex_config::kCodex) {
            // A Codex payload is stored sealed as a whole, so it is decrypted here and must yield
            // an identity before it is passed on.
            auto text = secrets::decrypt_value(*p.oauth_payload);
            if (text && codex_config::parse_auth_identity(*text)) {
                codex_config::reconcile_codex_oauth(*text);
                ++handed;
            }
        }
    }
    if (handed > 0) core::log::info(kRepairLogTarget, "[凭据共享库] 已对账 {} 个 OAuth 档案", handed);
}

// Puts the live auth file through the same reconcile as the stored payloads, so a login held by no
// profile is covered too. A missing or unreadable file is passed over silently.
void offer_codex_login() {
    const auto path = codex_config::auth_json_path();
    if (!path) return;
    if (auto text = core::read_file(*path)) codex_config::reconcile_codex_oauth(*text);
}

}  // namespace

// The order matters: the import runs before the vault pass, so a profile created in this start is
// already in the list that pass reads.
void repair_logins_at_start(database::Database& db, bool numbered_instance) {
    const auto dir = workspace::claude_config_dir();
    if (dir) {
        import_official_backup(db, *dir);
        restore_interrupted_claude_login(*dir);
    }
    // Outside the check above, because the Codex login does not depend on Claude's folder being
    // found.
    codex_config::restore_interrupted_codex_login();
    if (auto r = ac::reconcile_oauth(db); !r) core::log::warn(kRepairLogTarget, "启动 reconcile_oauth 失败: {}", r.error().display());
    reconcile_with_vault(db);
    offer_codex_login();
    ac::sync_proxy_env_at_start(db, ac::proxy_services());
    ac::backfill_key_approval(db);
    if (numbered_instance) {
        if (auto claude_json = workspace::claude_json_path();
            claude_json && core::repair_trailing_garbage(*claude_json) == core::RepairOutcome::Repaired)
            core::startup_log(fmt::format("已自动修复损坏的 {}（尾部垃圾型）", path_text(*claude_json)));
    }
    // Nothing of Claude Code's own files is set here, neither settings.json nor the onboarding
    // mark of .claude.json: those changes wait for the user's answer (startup/claude_changes.h).
}

}  // namespace tarnlex::accounts
