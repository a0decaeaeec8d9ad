#pragma once
// Preparing a host for Claude Code before it starts there: the first-run flags of ~/.claude.json,
// the active profile's key in ~/.claude/settings.json (or its removal for an OAuth login), and the
// reconciliation of the host's login with the stored profiles and the shared vault. A host whose
// account differs from the one expected is only reported, never written.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "api_config/api_profile.h"
#include "core/error.h"
#include "core/record_json.h"

namespace tarnlex::database {
class Database;
}
namespace tarnlex::ssh {
class SshConnectionPool;
}

namespace tarnlex::accounts {

struct EnsureRemoteOnboardingResult {
    std::string status;
    bool wrote_base_url = false;
    bool wrote_api_key = false;
    std::optional<std::string> remote_account_email;
    std::optional<bool> cleared_env;
};
constexpr auto fields_of(const EnsureRemoteOnboardingResult*) {
    using R = EnsureRemoteOnboardingResult;
    return std::tuple{core::field("status", &R::status), core::field("wroteBaseUrl", &R::wrote_base_url),
                      core::field("wroteApiKey", &R::wrote_api_key),
                      core::field("remoteAccountEmail", &R::remote_account_email),
                      core::field("clearedEnv", &R::cleared_env)};
}
nlohmann::ordered_json to_json(const EnsureRemoteOnboardingResult& result);

// The whole work of ensure_remote_claude_onboarding; "no_op_local" for a workspace that is not remote.
Fallible<EnsureRemoteOnboardingResult> ensure_remote_onboarding(database::Database& db, ssh::SshConnectionPool& pool,
                                                                std::string_view workspace_id);

// Removes the profile variables and apiKey/apiKeyHelper from the host's settings.json; true when
// something was removed (and written). A top level that is not an object is left alone (false).
Fallible<bool> clear_remote_claude_env(ssh::SshConnectionPool& pool, std::string_view workspace_id);

// The envelope e-mail of an OAuth profile (untrimmed), none when absent, blank or unreadable.
std::optional<std::string> expected_oauth_email(const api_config::ApiProfile& profile);

struct RemoteCredentialState {
    std::optional<std::string> remote_email;
    bool present = false;
    bool unreadable = false;
    bool mismatch = false;
    bool refreshed_profile = false;
    bool pushed = false;
};

// Reads the host's login and, when it belongs to the expected account: offers it to the vault,
// refreshes older stored profiles of that account from it, and (push allowed) writes the vault's
// strictly fresher login back to the host, 0600. claude_json: the host's .claude.json when the
// caller has read it already.
Fallible<RemoteCredentialState> reconcile_remote_credentials(ssh::SshConnectionPool& pool, const std::string& host_id,
                                                             database::Database& db,
                                                             const std::optional<std::string>& expected_email,
                                                             const std::optional<nlohmann::json>& claude_json,
                                                             bool allow_push);

}  // namespace tarnlex::accounts
