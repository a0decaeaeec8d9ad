/*
 * Answers two questions about a Claude Code setup, who is signed in and which kind of
 * authentication applies, from a stored profile, the local Claude folder or a remote host's files.
 * get_claude_account_info picks one of the three sources; the local and remote ones end in
 * info_of, which joins the e-mail with the plan and expiry found in the credentials text.
 * get_claude_auth_status fills one status in steps: the OAuth flag from file presence, key and
 * base URL from settings.json, and last the mode from both flags.
 */
#include "accounts/account_info.h"

#include "accounts/remote_claude.h"
#include "api_config/claude_files.h"
#include "api_config/claude_oauth.h"
#include "api_config/profile_store.h"
#include "core/error.h"
#include "core/json_utils.h"
#include "core/record_type_of.h"
#include "core/say.h"
#include "core/text.h"
#include "ssh/file_io.h"
#include "workspace/file_transport.h"
#include "workspace/tool_paths.h"

namespace tarnlex::accounts {
namespace {

namespace ac = api_config;
namespace fs = std::filesystem;

std::optional<ClaudeAccountInfo> info_of(std::string_view credentials, std::optional<std::string> email) {
    const auto plan = ac::read_claude_plan_and_expiry(credentials);
    // One known value is enough: an e-mail without a plan still yields an info, and the result is
    // none when all three are missing.
    if (!email && !plan.plan && !plan.expires_at) return std::nullopt;
    return ClaudeAccountInfo{std::move(email), plan.plan, plan.expires_at};
}

Fallible<std::optional<ClaudeAccountInfo>> profile_account(database::Database& db, const std::string& profile_id) {
    const auto profile = TRY_MSG(ac::get_profile(db, profile_id));
    // A missing profile, another auth type or a row without payload means no account, while a
    // payload that cannot be decoded is an error.
    if (!profile || profile->auth_type != ac::kAuthOAuth || !profile->oauth_payload) return std::nullopt;
    const std::string text = TRY_MSG(ac::decode_oauth_payload(*profile));
    auto envelope = ac::parse_oauth_envelope(text);
    if (!envelope) return std::nullopt;
    const auto plan = ac::read_claude_plan_and_expiry(envelope->credentials);
    // Not passed through info_of: a parsed envelope counts as an account even when no plan or
    // expiry can be read from it.
    return ClaudeAccountInfo{envelope->email, plan.plan, plan.expires_at};
}

Fallible<std::optional<ClaudeAccountInfo>> local_account() {
    auto doc = ac::read_claude_credentials();
    if (!doc) return std::nullopt;
    std::string text;
    try {
        // Turned back into text so that local and remote credentials share the reader in info_of.
        // nlohmann's dump throws on strings that are not valid UTF-8, which becomes an error
        // result here.
        text = core::dump_json(*doc);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(core::say("accounts.credentials_unserialised", "序列化凭证失败: {reason}", {e.what()}));
    }
    return info_of(text, ac::read_claude_oauth_email());
}

Fallible<std::optional<ClaudeAccountInfo>> remote_account(ssh::SshConnectionPool& pool, const std::string& host) {
    auto credentials = workspace::read_remote_text_or_none(pool, host, kRemoteCredentials);
    if (!credentials) return std::unexpected(core::say("accounts.remote_credentials_unread", "读取远程凭证失败: {reason}", {credentials.error()}));
    // The outer layer is the read error, returned above; an empty inner value means the host has
    // no credentials file.
    if (!*credentials) return std::nullopt;
    std::optional<std::string> email;
    // The e-mail is extra: a .claude.json that is missing or unreadable leaves it empty instead of
    // failing the call.
    if (auto claude_json = workspace::read_remote_text_or_none(pool, host, kRemoteClaudeJson); claude_json && *claude_json)
        email = ac::oauth_email_from_claude_json(**claude_json);
    return info_of(**credentials, std::move(email));
}

// hasApiKey and currentBaseUrl from a settings.json text; anything unreadable counts as nothing.
void read_settings_env(std::string_view text, ClaudeAuthStatus& status) {
    auto doc = core::parse_json(text);
    if (doc.is_discarded() || !doc.is_object()) return;
    auto env = doc.find("env");
    if (env == doc.end() || !env->is_object()) return;
    auto key = env->find("ANTHROPIC_API_KEY");
    // The auth token is looked up when the API key entry is absent; the entry found must be a
    // non-empty string to count.
    if (key == env->end()) key = env->find("ANTHROPIC_AUTH_TOKEN");
    status.has_api_key = key != env->end() && key->is_string() && !key->get<std::string>().empty();
    if (auto url = env->find("ANTHROPIC_BASE_URL"); url != env->end() && url->is_string())
        status.current_base_url = url->get<std::string>();
}

void decide_mode(ClaudeAuthStatus& status) {
    // The key outranks the login: with both flags true the mode is "api_key". Both flags must be
    // set before this runs.
    status.mode = status.has_api_key ? "api_key" : status.has_oauth ? "oauth" : "none";
}

bool remote_file_exists(ssh::SshConnectionPool& pool, const std::string& host, const workspace::BuiltinExpr& path) {
    auto exists = ssh::remote_path_exists(pool, host, path.text());
    // A failed check gives false, the same as a missing file.
    return exists && *exists;
}

}  // namespace

nlohmann::ordered_json to_json(const ClaudeAccountInfo& info) { return core::record_json(info); }
core::RecordType record_type(const ClaudeAccountInfo*) { return core::record_type_of<ClaudeAccountInfo>("ClaudeAccountInfo"); }

nlohmann::ordered_json to_json(const ClaudeAuthStatus& status) { return core::record_json(status); }
core::RecordType record_type(const ClaudeAuthStatus*) { return core::record_type_of<ClaudeAuthStatus>("ClaudeAuthStatus"); }

Fallible<std::optional<ClaudeAccountInfo>> get_claude_account_info(database::Database& db, ssh::SshConnectionPool& pool,
                                                                   const std::optional<std::string>& profile_id,
                                                                   std::string_view workspace_id) {
    if (profile_id) return profile_account(db, *profile_id);
    if (auto host = workspace::remote_host_id(workspace_id)) return remote_account(pool, *host);
    return local_account();
}

Fallible<ClaudeAuthStatus> get_claude_auth_status(ssh::SshConnectionPool& pool, std::string_view workspace_id) {
    ClaudeAuthStatus status;
    if (auto host = workspace::remote_host_id(workspace_id)) {
        // The second host query runs just when the first finds nothing; a backup file alone also
        // counts as a login.
        status.has_oauth = remote_file_exists(pool, *host, kRemoteCredentials) ||
                           remote_file_exists(pool, *host, kRemoteOfficialBackup);
        auto settings = workspace::read_remote_text_or_none(pool, *host, kRemoteSettings);
        if (settings && *settings) read_settings_env(**settings, status);
    } else {
        const fs::path dir = TRY(workspace::claude_config_dir());
        status.has_oauth = ac::path_exists(dir / ".credentials.json") || ac::path_exists(dir / ".credentials.json.official-backup");
        auto settings = ac::read_text_if_exists(dir / "settings.json");
        if (settings && *settings) read_settings_env(**settings, status);
    }
    decide_mode(status);
    return status;
}

}  // namespace tarnlex::accounts
