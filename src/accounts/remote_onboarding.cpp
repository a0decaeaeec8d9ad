/*
 * Brings a remote host to the state Claude Code needs before it starts there, and keeps the host's
 * login and the stored ones in step. ensure_remote_onboarding writes the first-run flags, looks up
 * the workspace's active profile and branches on it: a key goes into the env of settings.json,
 * while no profile, an empty key or an OAuth login has the key variables cleared instead. The
 * OAuth branch goes on to reconcile_remote_credentials, which moves the fresher login between
 * host, profiles and vault. The .claude.json read at the start is passed down that path, so the
 * flags and the account check work on one document.
 */
#include "accounts/remote_onboarding.h"

#include "accounts/remote_claude.h"
#include "api_config/api_profile_fields.h"
#include "api_config/claude_apply.h"
#include "api_config/claude_oauth.h"
#include "api_config/profile_store.h"
#include "api_config/vault_link.h"
#include "core/error.h"
#include "core/json_utils.h"
#include "core/log.h"
#include "core/record_copy.h"
#include "core/record_type_of.h"
#include "core/text.h"
#include "workspace/config_files.h"
#include "workspace/file_transport.h"

namespace tarnlex::accounts {
namespace {

namespace ac = api_config;
using nlohmann::json;

constexpr std::string_view kRemoteClaudeJsonNotObject = "远端 ~/.claude.json 顶层不是 JSON 对象，拒绝覆盖";
constexpr std::string_view kRemoteSettingsNotObject =
    "$HOME/.claude/settings.json 的顶层不是 JSON 对象，拒绝自动修改（请先手工检查该文件）";

bool same_email(std::string_view a, std::string_view b) { return core::ascii_lower(a) == core::ascii_lower(b); }

// The other fields keep their defaults: both wrote flags false, no account and no cleared_env.
EnsureRemoteOnboardingResult status_only(std::string status) {
    EnsureRemoteOnboardingResult r;
    r.status = std::move(status);
    return r;
}

// Clearing is best effort here, so a failure is logged and the caller goes on. The optional output
// has three states: true when something was removed, false when nothing was, empty when the
// attempt failed.
void clear_env_or_log(ssh::SshConnectionPool& pool, std::string_view workspace_id, std::optional<bool>* cleared = nullptr) {
    auto r = clear_remote_claude_env(pool, workspace_id);
    if (!r) core::log::warn(ac::kCommandsLogTarget, "[remote] 清理远端 ANTHROPIC_* env 失败: {}", r.error());
    if (cleared) *cleared = r ? std::optional<bool>(*r) : std::nullopt;
}

// The host's .claude.json as an object; one that is valid JSON but no object stops the step
// rather than be replaced.
Fallible<json> read_remote_claude_json(ssh::SshConnectionPool& pool, std::string_view workspace_id) {
    json doc = TRY(workspace::read_claude_json(pool, workspace_id));
    if (!doc.is_object()) return std::unexpected(std::string(kRemoteClaudeJsonNotObject));
    return doc;
}

// Edits the caller's document in place, because ensure_remote_onboarding later takes the account's
// e-mail from the same object.
Fallible<void> write_onboarding_flags(ssh::SshConnectionPool& pool, std::string_view workspace_id, json& claude_json) {
    bool changed = false;
    for (const char* flag : {"hasCompletedOnboarding", "bypassPermissionsModeAccepted"}) {
        auto it = claude_json.find(flag);
        // Only the JSON boolean true counts as set; false, 1 or the string "true" is replaced.
        if (it != claude_json.end() && *it == json(true)) continue;
        claude_json[flag] = true;
        changed = true;
    }
    // With both flags already set the host's file is not rewritten.
    if (!changed) {
        core::log::info(ac::kCommandsLogTarget, "[remote] 远端 ~/.claude.json 已含 onboarding + bypass 标记，跳过写入");
        return {};
    }
    TRY(workspace::write_claude_json(pool, workspace_id, claude_json));
    core::log::info(ac::kCommandsLogTarget,
                    "[remote] 已写入远端 ~/.claude.json: hasCompletedOnboarding=true, bypassPermissionsModeAccepted=true");
    return {};
}

// customApiKeyResponses.approved += the key's tail; failures only logged.
void preapprove_remote_key(ssh::SshConnectionPool& pool, std::string_view workspace_id, const std::string& key) {
    const std::string tail = ac::approved_key_tail(key);
    // Without a tail there is nothing to approve, and an empty string must not enter the list.
    if (tail.empty()) return;
    // The lambda gives TRY something to return from, so an error of either file access ends up in
    // done and not in the caller. The key is already in settings.json by then and stays usable.
    auto done = [&]() -> Fallible<void> {
        // Read anew rather than handed in, so that the write below keeps what the file holds now,
        // the onboarding flags included.
        json doc = TRY(read_remote_claude_json(pool, workspace_id));
        // Indexing a missing key creates a null, so the is_object test covers both an absent entry
        // and one of the wrong type. An existing object keeps its other members, a rejected list
        // among them.
        auto& responses = doc["customApiKeyResponses"];
        if (!responses.is_object()) responses = json{{"approved", json::array()}, {"rejected", json::array()}};
        auto& approved = responses["approved"];
        if (!approved.is_array()) approved = json::array();
        // A tail already approved ends the step without a write. The is_string test must come
        // first, as get<std::string> throws on any other type.
        for (const auto& item : approved)
            if (item.is_string() && item.get<std::string>() == tail) return {};
        approved.push_back(tail);
        TRY(workspace::write_claude_json(pool, workspace_id, doc));
        core::log::info(ac::kCommandsLogTarget, "[remote] 已批准自定义 API Key（customApiKeyResponses.approved += key 末20位）");
        return {};
    }();
    if (!done)
        core::log::warn(ac::kCommandsLogTarget,
                        "[remote] 写入 customApiKeyResponses.approved 失败（claude 可能仍会弹批准提示）: {}", done.error());
}

// Puts the key under one of two variables: key_auth_type "auth_token" selects
// ANTHROPIC_AUTH_TOKEN, every other value, "auto" included, ANTHROPIC_API_KEY. The rest of
// settings.json is written back as read.
Fallible<EnsureRemoteOnboardingResult> write_key_profile(ssh::SshConnectionPool& pool, std::string_view workspace_id,
                                                        const ac::ApiProfile& profile) {
    core::log::info(ac::kCommandsLogTarget, "[remote] ensure_remote_claude_onboarding: 找到 active Profile name={}, base_url={}",
                    profile.name, profile.base_url);
    json settings = TRY(workspace::read_claude_settings(pool, workspace_id));
    if (!settings.is_object()) return std::unexpected(std::string(kRemoteSettingsNotObject));
    auto& env = settings["env"];
    if (!env.is_object()) env = json::object();
    const bool token = profile.key_auth_type == ac::kAuthToken;
    // The variable of the other kind is removed, or a key left by an earlier profile would stay
    // beside the new one.
    env.erase(token ? "ANTHROPIC_API_KEY" : "ANTHROPIC_AUTH_TOKEN");
    env[token ? "ANTHROPIC_AUTH_TOKEN" : "ANTHROPIC_API_KEY"] = profile.api_key;
    // An empty base URL erases the variable; otherwise the new key would be sent to the previous
    // profile's address.
    if (!profile.base_url.empty()) env["ANTHROPIC_BASE_URL"] = profile.base_url;
    else env.erase("ANTHROPIC_BASE_URL");
    TRY(workspace::write_claude_settings(pool, workspace_id, settings));
    // Comes after the settings are written, and only for an API key; a token has no entry in
    // customApiKeyResponses.
    if (!token) preapprove_remote_key(pool, workspace_id, profile.api_key);
    core::log::info(ac::kCommandsLogTarget, "[remote] ensure_remote_claude_onboarding 写入完成: settings.json env 已注入");
    EnsureRemoteOnboardingResult r = status_only("written");
    r.wrote_base_url = !profile.base_url.empty();
    r.wrote_api_key = true;
    return r;
}

// Has no error path: a failed clearing or reconciliation is logged and shows in the result, so the
// flags written earlier still count as done.
EnsureRemoteOnboardingResult reconcile_for_oauth(database::Database& db, ssh::SshConnectionPool& pool,
                                                 std::string_view workspace_id, const std::string& host_id,
                                                 const ac::ApiProfile& profile, const json& claude_json) {
    core::log::info(ac::kCommandsLogTarget,
                    "[remote] workspace {} active Profile 是 {} 类型，清理远端 settings.json 的 ANTHROPIC_* env 让 OAuth 接管",
                    workspace_id, profile.auth_type);
    // The starting status holds for a host without a login and also when the reconciliation fails,
    // since both leave it untouched.
    EnsureRemoteOnboardingResult r = status_only("oauth_credentials_missing");
    clear_env_or_log(pool, workspace_id, &r.cleared_env);
    // Pushing is allowed here, so a fresher login in the vault may replace the host's before
    // Claude Code starts.
    auto state = reconcile_remote_credentials(pool, host_id, db, expected_oauth_email(profile), claude_json, true);
    if (!state) {
        core::log::warn(ac::kCommandsLogTarget, "[remote] spawn 前对账远端凭据失败: {}", state.error());
        return r;
    }
    r.remote_account_email = state->remote_email;
    // The order matters: an unreadable file leaves present false and would otherwise pass for a
    // missing login, and a mismatch also has present set, so it must be tested before plain
    // presence.
    if (state->unreadable) r.status = "oauth_credentials_unreadable";
    else if (state->present && state->mismatch) r.status = "oauth_account_mismatch";
    else if (state->present) r.status = "oauth_credentials_present";
    return r;
}

// Refreshes every stored OAuth profile of the account whose login is older than the host's.
Result<bool> refresh_profiles_from(database::Database& db, const std::string& email, const std::string& credentials,
                                   std::int64_t remote_expiry) {
    bool refreshed = false;
    // The workspace is not compared, so one login on the host can refresh several profiles. An
    // error ends the loop at once, and nothing here takes back the updates already made.
    for (const auto& profile : TRY(ac::list_all_profiles(db))) {
        if (profile.tool_id != ac::kClaudeCode || profile.auth_type != ac::kAuthOAuth) continue;
        auto envelope = ac::open_oauth_envelope(profile);
        // A profile whose envelope cannot be opened or names no account is passed over; it does
        // not fail the run.
        if (!envelope || !envelope->email || !same_email(*envelope->email, email)) continue;
        if (envelope->credentials == credentials) continue;
        const auto stored_expiry = ac::read_claude_plan_and_expiry(envelope->credentials).expires_at;
        // A stored login without an expiry counts as older. With a stored expiry of 2000, a host
        // login of 2000 is skipped and one of 2001 is taken.
        if (stored_expiry && *stored_expiry >= remote_expiry) continue;
        // Sealed with the profile's own spelling of the e-mail, not the host's, which may differ
        // in case.
        const std::string sealed = TRY(ac::seal_oauth_envelope(credentials, envelope->email));
        const auto edit = core::copy_record<ac::ProfileEdit>(profile);
        TRY(ac::update_profile_full(db, edit, ac::kAuthOAuth, ac::PayloadChange(std::optional<std::string>(sealed))));
        core::log::info(ac::kLogTarget, "[remote] 已用远端最新凭据刷新档案 id={} email={}", profile.id, email);
        refreshed = true;
    }
    return refreshed;
}

}  // namespace

nlohmann::ordered_json to_json(const EnsureRemoteOnboardingResult& r) { return core::record_json(r); }
core::RecordType record_type(const EnsureRemoteOnboardingResult*) { return core::record_type_of<EnsureRemoteOnboardingResult>("RemoteOnboarding"); }

// None makes reconcile_remote_credentials report the host's state without syncing anything.
std::optional<std::string> expected_oauth_email(const ac::ApiProfile& profile) {
    auto envelope = ac::open_oauth_envelope(profile);
    if (!envelope || !envelope->email || core::trim(*envelope->email).empty()) return std::nullopt;
    return envelope->email;
}

Fallible<bool> clear_remote_claude_env(ssh::SshConnectionPool& pool, std::string_view workspace_id) {
    json settings = TRY(workspace::read_claude_settings(pool, workspace_id));
    // The object test has to come first, as the clearing works on members. False therefore means
    // that nothing was written.
    if (!settings.is_object() || !ac::clear_key_profile_settings(settings)) return false;
    TRY(workspace::write_claude_settings(pool, workspace_id, settings));
    core::log::info(ac::kCommandsLogTarget, "[remote] 已清理远端 ~/.claude/settings.json 的 ANTHROPIC_* env");
    return true;
}

Fallible<EnsureRemoteOnboardingResult> ensure_remote_onboarding(database::Database& db, ssh::SshConnectionPool& pool,
                                                                std::string_view workspace_id) {
    core::log::info(ac::kCommandsLogTarget, "[remote] ensure_remote_claude_onboarding called, workspace={}", workspace_id);
    const auto host = workspace::remote_host_id(workspace_id);
    // A local workspace leaves before any host or database access.
    if (!host) return status_only("no_op_local");
    json claude_json = TRY(read_remote_claude_json(pool, workspace_id));
    // Done before the profile lookup, so each outcome for a remote host that returns a status has
    // the flags in place.
    TRY(write_onboarding_flags(pool, workspace_id, claude_json));
    const auto active = TRY_MSG(ac::active_profile_for_tool(db, ac::kClaudeCode, workspace_id));
    if (!active) {
        core::log::info(ac::kCommandsLogTarget,
                        "[remote] workspace {} 没有 active Claude Profile，清理远端 ANTHROPIC_* env 后仅写 onboarding 标记。"
                        "用户可在远端 PTY 跑 claude /login 自助登录，或在 设置→Claude Code 启用 Profile。",
                        workspace_id);
        clear_env_or_log(pool, workspace_id);
        return status_only("onboarding_only_no_profile");
    }
    // Any auth type other than "api_key" takes the OAuth branch.
    if (active->auth_type != ac::kAuthApiKey) return reconcile_for_oauth(db, pool, workspace_id, *host, *active, claude_json);
    // The key is also empty when the stored one could not be opened. Clearing then keeps the host
    // from running on an earlier profile's key, and the status tells this case from having no
    // profile.
    if (active->api_key.empty()) {
        core::log::warn(ac::kCommandsLogTarget, "[remote] workspace {} Profile 的 api_key 为空，清理残留 env 后跳过写入",
                        workspace_id);
        clear_env_or_log(pool, workspace_id);
        return status_only("onboarding_only_empty_key");
    }
    return write_key_profile(pool, workspace_id, *active);
}

// Works in stages and returns the state gathered so far as soon as one cannot go on. Trouble with
// the host's files is logged or flagged in the state; the error result is left to a failed refresh
// of the stored profiles.
Fallible<RemoteCredentialState> reconcile_remote_credentials(ssh::SshConnectionPool& pool, const std::string& host_id,
                                                             database::Database& db,
                                                             const std::optional<std::string>& expected_email,
                                                             const std::optional<json>& claude_json, bool allow_push) {
    RemoteCredentialState state;
    auto read = workspace::read_remote_text_or_none(pool, host_id, kRemoteCredentials);
    // The outer result is a failed read, the inner optional a missing file. They are kept apart so
    // that a broken connection is not taken for a logged-out host.
    if (!read) {
        core::log::warn(ac::kLogTarget, "[remote] 读远端凭据失败（非「不存在」，不当作没登录）: {}", read.error());
        state.unreadable = true;
        return state;
    }
    if (!*read) return state;
    const std::string& credentials = **read;
    state.present = !core::trim(credentials).empty();
    // Text that is not blank but holds no access token stays present, yet is never offered, stored
    // or compared.
    if (!ac::access_token_of_credentials(credentials)) return state;

    std::optional<std::string> remote_email;
    if (claude_json) {
        remote_email = ac::oauth_email_from_claude_json(core::dump_json(*claude_json));
    } else {
        auto text = workspace::read_remote_text_or_none(pool, host_id, kRemoteClaudeJson);
        if (!text) core::log::warn(ac::kLogTarget, "[remote] 读远端 .claude.json 失败: {}", text.error());
        if (!text || !*text) return state;
        remote_email = ac::oauth_email_from_claude_json(**text);
    }
    if (!remote_email || core::trim(*remote_email).empty()) return state;
    state.remote_email = remote_email;

    if (!expected_email || core::trim(*expected_email).empty()) {
        core::log::info(ac::kLogTarget, "[remote] 未提供期望账号，跳过凭据同步（只报告远端现状）");
        return state;
    }
    // Stops before the vault and the profiles are touched, so another account's login cannot land
    // under the expected one.
    if (!same_email(*expected_email, *remote_email)) {
        core::log::warn(ac::kLogTarget, "[remote] 远端当前账号({})与期望账号({})不一致，本次只读不写", *remote_email,
                        *expected_email);
        state.mismatch = true;
        return state;
    }

    ac::offer_credentials_to_vault(ac::kClaudeCode, remote_email, credentials);
    const auto remote_expiry = ac::read_claude_plan_and_expiry(credentials).expires_at;
    // Freshness is judged by expiry alone, so without one neither a refresh nor a push can be
    // decided.
    if (!remote_expiry) return state;
    state.refreshed_profile = TRY_MSG(refresh_profiles_from(db, *remote_email, credentials, *remote_expiry));

    if (!allow_push) return state;
    // Looked up after the offer above: if the vault now holds this very login, the texts are equal
    // and nothing is pushed.
    const auto shared = ac::vault_lookup_credentials(ac::kClaudeCode, remote_email);
    if (!shared || *shared == credentials) return state;
    const auto shared_expiry = ac::read_claude_plan_and_expiry(*shared).expires_at;
    // Only a strictly later expiry wins. With 1000 on the host, a vault login of 1000 stays where
    // it is and one of 1001 is pushed.
    if (!shared_expiry || *shared_expiry <= *remote_expiry) return state;
    if (auto written = workspace::write_remote_text(pool, host_id, kRemoteCredentials, *shared); !written) {
        core::log::warn(ac::kLogTarget, "[remote] 推回远端凭据失败: {}", written.error());
        return state;
    }
    state.pushed = true;
    core::log::info(ac::kLogTarget, "[remote] 本机凭据更新鲜，已推回远端: host={} email={}", host_id, *remote_email);
    chmod_remote_credentials(pool, host_id);
    return state;
}

}  // namespace tarnlex::accounts
