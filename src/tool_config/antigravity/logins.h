#pragma once
// Antigravity logins kept as OAuth profiles of tool "antigravity" (the whole credential, sealed,
// with the e-mail address when known), found again by e-mail or refresh token, and the hand-over
// around the user's own `agy` login: prepare parks the current login in the snapshot item (or a
// marker when there is none), finalize saves the new one, abort puts the parked one back. An abort
// with nothing parked changes nothing, and a parked login is dropped only once a profile holds it.
#include <optional>
#include <string>
#include <string_view>

#include "api_config/api_profile.h"
#include "core/error.h"
#include "tool_config/login_handover.h"
#include "tool_config/profiles.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::tool_config::antigravity {

class Keyring;

inline constexpr std::string_view kOAuthProvider = "google-oauth";
inline constexpr std::string_view kDefaultProfileName = "Antigravity 账号";
// What the snapshot item holds while a login is added to a machine that had none.
inline constexpr std::string_view kNoPreviousLogin = "tarnlex:no-previous-login";

struct MatchedProfile {
    api_config::ApiProfile profile;
    std::string credential;  // the decrypted payload
};
// The first local Antigravity profile (creation order) of the same account.
std::optional<MatchedProfile> find_matching_oauth_profile(database::Database& db, std::string_view credential);
// Updates the matching profile (keeping its name, proxy flag and known e-mail unless given anew)
// or creates one named by `name`, the e-mail, or "Antigravity 账号".
Fallible<api_config::ApiProfile> save_oauth_profile(database::Database& db, const std::optional<std::string>& name,
                                                    std::string_view credential);
// Makes the profile the workspace's only active Antigravity profile; a failure is only logged.
void activate_profile(database::Database& db, std::string_view workspace_id, const std::string& profile_id);

Fallible<PrepareLogin> prepare_new_login(database::Database& db, Keyring& keyring, std::string_view workspace_id);
Fallible<api_config::ApiProfile> finalize_new_login(database::Database& db, Keyring& keyring,
                                                    const std::optional<std::string>& name, std::string_view workspace_id);
Fallible<void> abort_new_login(Keyring& keyring);
Fallible<api_config::ApiProfile> import_oauth_as_profile(database::Database& db, Keyring& keyring, const std::string& name,
                                                         std::string_view workspace_id);

}  // namespace tarnlex::tool_config::antigravity
