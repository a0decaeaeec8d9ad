#pragma once
// Claude Code logins as stored profiles: finding the profile of an account, whether a login is
// already held by one, and what follows a new login (the shared vault, the quota state).
#include <optional>
#include <string>
#include <string_view>

#include "api_config/api_profile.h"
#include "core/error.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::accounts {

// The first Claude Code OAuth profile of the workspace (oldest first) whose envelope names this
// e-mail exactly; none without an e-mail.
Fallible<std::optional<api_config::ApiProfile>> find_oauth_profile_by_email(database::Database& db,
                                                                            std::string_view workspace_id,
                                                                            const std::optional<std::string>& email);
// Whether a stored profile of the workspace holds this login: one of its account (by e-mail), or
// one holding these very credentials. A lookup failure counts as not stored.
bool claude_login_is_stored(database::Database& db, std::string_view workspace_id, std::string_view credentials,
                            const std::optional<std::string>& email);
// Hands the login to the shared vault under its e-mail; nothing without one, never fails.
void share_claude_credentials(const std::optional<std::string>& email, std::string_view credentials);
// Clears the quota failure state of the account after a login; never fails (logged).
void reset_claude_quota_state(database::Database& db, const std::optional<std::string>& email);
// The e-mail of an opened OAuth payload: Claude's envelope `email`, Codex's id-token claim;
// trimmed, lower-cased, none when empty or for other tools.
std::optional<std::string> oauth_payload_email(std::string_view tool_id, std::string_view payload);

}  // namespace tarnlex::accounts
