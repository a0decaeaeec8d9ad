#pragma once
// The local Claude Code login: the credential document `.credentials.json` (an opaque text,
// stored and compared byte for byte), the signed-in e-mail in `.claude.json`, OAuth profiles
// that keep such logins, writing one back, backups, log-out and the reconcile with the disk.
// Failures of the files and logins are Custom: display() is the text named below.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api_config/api_profile.h"
#include "api_config/oauth_envelope.h"
#include "core/error.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::api_config {

// The parsed credential document: "未找到 {path}", "读取 .credentials.json 失败: {e}",
// "解析 .credentials.json 失败: {e}".
Result<nlohmann::json> read_claude_credentials();
// The credential text when the file exists, reads and is not blank (untrimmed); none otherwise.
std::optional<std::string> read_claude_credentials_text();

struct PlanAndExpiry {
    std::optional<std::string> plan;         // claudeAiOauth.subscriptionType
    std::optional<std::int64_t> expires_at;  // claudeAiOauth.expiresAt, Unix milliseconds
};
PlanAndExpiry read_claude_plan_and_expiry(std::string_view credentials);

// Succeeds when claudeAiOauth.accessToken is a non-empty string.
Result<void> access_token_of_credentials(std::string_view credentials);
// The local time ("%Y-%m-%d %H:%M") of claudeAiOauth.refreshTokenExpiresAt once it has passed.
std::optional<std::string> refresh_token_expired_at(std::string_view credentials);

// oauthAccount.emailAddress, else the top-level `email`; only a JSON string counts.
std::optional<std::string> oauth_email_from_claude_json(std::string_view text);
// The same read from <J>; none when it is missing, unreadable or not JSON.
std::optional<std::string> read_claude_oauth_email();
// Writes the e-mail into a `.claude.json` object (or removes the account for none or blank).
// Json: nlohmann::json or ordered_json.
template <class Json>
void set_oauth_account(Json& claude_json, const std::optional<std::string>& email);

// Removes what a key profile put into a settings.json object (the key, base URL and model
// variables, our compact window, apiKey, apiKeyHelper); true when something was removed.
template <class Json>
bool clear_key_profile_settings(Json& settings);

// The envelope of an OAuth profile's payload; none for another kind, or a payload that does not
// open or parse.
std::optional<ClaudeOAuthEnvelope> open_oauth_envelope(const ApiProfile& profile);
// The sealed payload of a login: its envelope, encrypted with the per-install key.
Result<std::string> seal_oauth_envelope(std::string_view credentials, const std::optional<std::string>& email);

// The profile's envelope text, with the vault's credentials for its account when it has some.
Result<std::string> decode_oauth_payload(const ApiProfile& profile);
// Writes an envelope's login into <C>/.credentials.json (0600), <J> and settings.json.
// A refresh token recorded as expired refuses without force, before anything is written.
Result<void> apply_oauth_profile(std::string_view envelope_text, bool force);

// Copies .credentials.json to .credentials.json.bak.<stamp>-<tag> (0600) and keeps the newest three.
Result<void> backup_claude_credentials();
Result<void> delete_claude_credentials();
// Removes `email` and `oauthAccount` from <J>; a missing file is success.
Result<void> remove_claude_oauth_account();

// Whether an OAuth profile's envelope names this e-mail (exact; both absent counts as equal).
bool oauth_profile_has_email(const ApiProfile& profile, const std::optional<std::string>& email);

// Refreshes the first stored OAuth profile of the signed-in account from the disk login;
// true when one was rewritten.
Result<bool> reconcile_oauth(database::Database& db);

// The commands' bodies.
Result<void> clear_claude_oauth_login_state(const std::optional<std::string>& workspace_id);
Result<ApiProfile> import_claude_oauth_as_profile(database::Database& db, std::string_view name);

}  // namespace tarnlex::api_config
