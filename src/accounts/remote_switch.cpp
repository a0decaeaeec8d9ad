// The remote road of switch_api_profile: a key profile or none goes through the onboarding; an
// OAuth login is written over the host's login after archiving it (three archives kept, 0600).
#include <ctime>

#include "accounts/claude_switch.h"
#include "accounts/limits.h"
#include "accounts/remote_claude.h"
#include "accounts/remote_onboarding.h"
#include "api_config/claude_oauth.h"
#include "api_config/profile_store.h"
#include "core/agent_tools.h"
#include "core/error.h"
#include "core/local_time.h"
#include "core/log.h"
#include "core/say.h"
#include "core/uuid.h"
#include "ssh/file_io.h"
#include "ssh/quote.h"
#include "workspace/config_files.h"
#include "workspace/file_transport.h"

namespace tarnlex::accounts {
namespace {

namespace ac = api_config;

// For log lines only: the value abc becomes Some("abc"), an absent one None.
std::string shown(const std::optional<std::string>& value) {
    return value ? fmt::format("Some(\"{}\")", *value) : std::string("None");
}

// "$HOME/.claude/.credentials.json.switch-bak.<local %Y%m%d%H%M%S>-<8 characters of a UUID>".
Fallible<std::string> new_archive_path() {
    // The UUID part keeps two archives made within the same second apart. The ".switch-bak." piece
    // must match the pattern by which archive_remote_credentials prunes, or old archives would
    // pile up.
    const std::string stamp = core::local_now_text("%Y%m%d%H%M%S");
    const std::string uuid = TRY_MSG(core::new_uuid_v4());
    return fmt::format("{}.switch-bak.{}-{}", kRemoteCredentials.text(), stamp, uuid.substr(0, limits::kArchiveTagChars));
}

// Copies the host's login to the archive (owner-only) and prunes the archives; the archive path
// when the host made a copy, none when it had no login.
Fallible<std::optional<std::string>> archive_remote_credentials(ssh::SshConnectionPool& pool, const std::string& host_id) {
    const std::string archive = TRY(new_archive_path());
    // Lists the archives newest first and deletes from the first surplus one on: with three kept,
    // tail starts at +4, so the fourth and older go. It uses the shell variable f, which the
    // script below must set beforehand.
    const std::string prune = fmt::format(
        "ls -1t -- \"$f\"{}* 2>/dev/null | tail -n +{} | while IFS= read -r x; do rm -f -- \"$x\"; done; ", ".switch-bak.",
        limits::kRemoteSwitchArchivesKept + 1);
    // The umask comes first so that the directory and the copy are created without access for
    // others. mkdir -p gives the later write a place on a host that has no such directory yet. The
    // pruning sits in a group ending in "|| true", so a failed cleanup does not stop the switch.
    const std::string script = fmt::format(
        "umask 077; set -e; d=\"{}\"; mkdir -p -- \"$d\"; f=\"$d/.credentials.json\"; "
        "if [ -f \"$f\" ]; then cp -- \"$f\" {} && echo ARCHIVED; fi; {{ {} }} || true",
        core::kClaudeCodeTool.remote_home, ssh::quote_remote_path(archive), prune);
    const auto run = TRY(ssh::exec_capture(pool, host_id, script));
    if (run.exit_code != 0)
        return std::unexpected(core::say("accounts.remote_credentials_unarchived", "归档远端原凭据失败 (exit={code}): {stderr}", {std::to_string(run.exit_code), run.stderr_text}));
    // The marker is echoed only after cp succeeded. Without it no path may be returned, because a
    // rollback given a path that does not exist ends with exit 3 rather than removing the new
    // login.
    if (run.stdout_text.find("ARCHIVED") == std::string::npos) return std::optional<std::string>();
    return std::optional<std::string>(archive);
}

// Writes the login to the host and names the account in its .claude.json; rolls the host back
// on any failure.
Fallible<void> push_login(ssh::SshConnectionPool& pool, const std::string& host_id, const std::string& workspace_id,
                          const ac::ClaudeOAuthEnvelope& envelope, const std::optional<std::string>& archive) {
    // A failed write may have left the file changed, so the rollback runs here too.
    if (auto written = workspace::write_remote_text(pool, host_id, kRemoteCredentials, envelope.credentials); !written) {
        rollback_remote_credentials(pool, host_id, archive);
        return std::unexpected(core::say("accounts.remote_credentials_unwritten", "写入远端 .credentials.json 失败: {reason}", {written.error()}));
    }
    chmod_remote_credentials(pool, host_id);
    // The lambda gathers each way of failing into one result, so that a single rollback below
    // serves them all.
    auto named = [&]() -> Fallible<void> {
        auto doc = TRY(workspace::read_claude_json(pool, workspace_id));
        if (!doc.is_object()) return std::unexpected(core::say("accounts.remote_claude_json_not_object", "远端 ~/.claude.json 顶层不是 JSON 对象，拒绝覆盖"));
        // Reconciliation reads the host's account from this file, so the name has to follow the
        // login; otherwise the check after the switch would compare against the previous account.
        ac::set_oauth_account(doc, envelope.email);
        return workspace::write_claude_json(pool, workspace_id, doc);
    }();
    if (!named) rollback_remote_credentials(pool, host_id, archive);
    return named;
}

// Everything that can be checked without changing the host's login comes first, then archive,
// push, activation and the onboarding. Up to the activation a failure ends the switch with an
// error; after it, trouble shows only in the returned status and the log.
Fallible<std::string> switch_remote_oauth(database::Database& db, ssh::SshConnectionPool& pool, const std::string& host_id,
                                          const std::string& workspace_id, const ac::ApiProfile& profile, bool force) {
    // The host may hold a newer login of this same account, which the push below would overwrite,
    // so it is saved to the profiles and the vault first. Pushing is off because the switch writes
    // the file itself. A failure does not stop the switch.
    if (auto reclaimed = reconcile_remote_credentials(pool, host_id, db, expected_oauth_email(profile), std::nullopt, false);
        !reclaimed)
        core::log::warn(ac::kCommandsLogTarget, "[remote] 切换前回收远端凭据失败（继续切换）: {}", reclaimed.error());
    const std::string text = TRY_MSG(ac::decode_oauth_payload(profile));
    auto envelope = ac::parse_oauth_envelope(text);
    if (!envelope) return std::unexpected(core::say("workspace.unparsed", "解析 {file} 失败: {reason}", {"envelope", envelope.error().detail()}));
    // The token itself is not used; the call rejects an envelope without one before the host's
    // login is replaced.
    TRY_MSG(ac::access_token_of_credentials(envelope->credentials));
    // Without force the switch ends here, ahead of the archive and the write. With force the
    // recorded expiry only leads to a warning.
    if (auto expired = ac::refresh_token_expired_at(envelope->credentials)) {
        if (!force)
            return std::unexpected(core::say(
                "accounts.oauth_refresh_expired_remote",
                "[OAUTH_REFRESH_EXPIRED] 该账号的登录凭据按记录已于 {time} "
                "过期。继续切换会用这份凭据覆盖远端主机上当前的登录态，若它真的失效了，远端 CLI "
                "会要求重新登录。可以直接强制切换试试（很多时候仍然可用），不行再用「添加账号」在该主机上重新登录这个账号（登录后会自动更新此档案）。",
                {*expired}));
        core::log::warn(ac::kCommandsLogTarget,
                        "[remote] 用户确认强制切换：OAuth 档案的 refreshToken 记录显示已于 {} 过期，仍照写远端", *expired);
    }
    const auto archive = TRY(archive_remote_credentials(pool, host_id));
    TRY(push_login(pool, host_id, workspace_id, *envelope, archive));
    core::log::info(ac::kCommandsLogTarget, "[remote] OAuth 档案凭据已推到远端: host={} email={}", host_id,
                    envelope->email.value_or(""));
    // Activated only after the push, so the database does not name a profile whose login never
    // reached the host. If this fails, the host's credentials file is rolled back.
    if (auto activated = ac::set_active_profile(db, workspace_id, ac::kClaudeCode, profile.id); !activated) {
        const std::string error = activated.error().display();
        core::log::warn(ac::kCommandsLogTarget, "[remote] DB 激活失败，回滚远端凭据: {}", error);
        rollback_remote_credentials(pool, host_id, archive);
        return std::unexpected(error);
    }
    // Finds the profile just activated, clears the key variables left by a key profile and reads
    // the login back.
    auto ensured = ensure_remote_onboarding(db, pool, workspace_id);
    if (!ensured) {
        core::log::warn(ac::kCommandsLogTarget, "[remote] 凭据已切到远端，但写 onboarding / 清 env 失败（不影响凭据本身）: {}",
                        ensured.error());
        // Returned as a status, not as an error: login and activation are both in place, so the
        // switch counts as done.
        return std::string("error");
    }
    if (ensured->status != "oauth_credentials_present")
        core::log::error(ac::kCommandsLogTarget, "[remote] 凭据刚写入远端，但复查状态为 {}（远端账号={}）—— 写入可能未落到位",
                         ensured->status, shown(ensured->remote_account_email));
    return ensured->status;
}

}  // namespace

// Moves the archive back over the login, which uses the archive up. Without one the host had
// nothing archived, so the new file is removed. It returns nothing, since its callers already
// carry the error that led here; its own outcome is only logged.
void rollback_remote_credentials(ssh::SshConnectionPool& pool, const std::string& host_id,
                                 const std::optional<std::string>& archive) {
    const std::string command =
        archive ? fmt::format("f=\"{}\"; b={}; if [ -f \"$b\" ]; then mv -f -- \"$b\" \"$f\"; "
                              "else exit 3; fi",
                              kRemoteCredentials.text(), ssh::quote_remote_path(*archive))
                : fmt::format("rm -f -- \"{}\"", kRemoteCredentials.text());
    auto run = ssh::exec_capture(pool, host_id, command);
    // Here the command could not be run at all; the next branch is a command that ran and failed.
    if (!run)
        core::log::error(ac::kCommandsLogTarget, "[remote] 回滚远端凭据失败: {}；归档仍在 {}", run.error(), shown(archive));
    else if (run->exit_code != 0)
        core::log::error(ac::kCommandsLogTarget, "[remote] 回滚远端凭据失败 (exit={}): {}；归档仍在 {}", run->exit_code,
                         run->stderr_text, shown(archive));
    else
        core::log::info(ac::kCommandsLogTarget, "[remote] 已回滚远端 .credentials.json（host={}）", host_id);
}

Fallible<void> switch_remote_profile(database::Database& db, ssh::SshConnectionPool& pool, const std::string& host_id,
                                     const std::optional<std::string>& id, bool force) {
    // The host "h1" becomes workspace "remote:h1", the key under which its active profile is
    // stored.
    const std::string workspace_id = "remote:" + host_id;
    core::log::info(ac::kCommandsLogTarget, "[remote] switch_api_profile in workspace={} id={}", workspace_id, shown(id));
    std::string status;
    if (!id) {
        // Deactivated first, because the onboarding reads the active profile from the database;
        // finding none, it clears the old key from the host.
        TRY_MSG(ac::set_active_profile(db, workspace_id, ac::kClaudeCode, std::nullopt));
        status = TRY(ensure_remote_onboarding(db, pool, workspace_id)).status;
    } else {
        const auto profile = TRY_MSG(ac::get_profile(db, *id));
        // An unknown id ends here, with the active profile and the host unchanged.
        if (!profile) return std::unexpected(core::say("api_config.profile_missing", "API 配置 '{id}' 不存在", {*id}));
        if (profile->auth_type == ac::kAuthOAuth) {
            status = TRY(switch_remote_oauth(db, pool, host_id, workspace_id, *profile, force));
        } else {
            // The opposite order to OAuth: the onboarding writes the key of whichever profile is
            // active, so the activation must come before it.
            TRY_MSG(ac::set_active_profile(db, workspace_id, ac::kClaudeCode, id));
            status = TRY(ensure_remote_onboarding(db, pool, workspace_id)).status;
        }
    }
    core::log::info(ac::kCommandsLogTarget, "[remote] switch_api_profile 完成: workspace={} ensure_status={}", workspace_id,
                    status);
    return {};
}

}  // namespace tarnlex::accounts
