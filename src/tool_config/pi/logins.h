#pragma once
// Pi logins kept as profiles of tool "pi", and the hand-over around the user's own `/login`: Pi
// holds every provider's login in one auth.json, so prepare parks one provider's member in
// auth.json.adding-new, finalize saves the new login, abort puts the parked one back. A parked
// login is deleted only once a stored profile holds it; otherwise it is kept beside with a stamp.
#include <optional>
#include <string>
#include <string_view>

#include "api_config/api_profile.h"
#include "core/error.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::tool_config::pi {

// The local OAuth profile of the provider holding the same login (equal `refresh`).
std::optional<std::string> find_matching_oauth_profile(database::Database& db, std::string_view provider,
                                                       std::string_view entry);
// An "oauth" entry updates its matching profile or makes one; any other entry makes a key
// profile. Answers the saved profile's id; nothing is activated.
Fallible<std::string> save_oauth_profile(database::Database& db, std::string_view provider, std::string_view name,
                                         std::string_view entry);
Fallible<std::string> save_current_login_as_profile(database::Database& db, std::string_view provider,
                                                    std::string_view name);

// True when the provider had a member that was parked.
Fallible<bool> prepare_new_login(database::Database& db, std::string_view provider);
// The provider's member as compact JSON, none before the login arrives.
Fallible<std::optional<std::string>> detect_new_login(std::string_view provider);
Fallible<api_config::ApiProfile> finalize_new_login(database::Database& db, std::string_view provider,
                                                    std::string_view name);
Fallible<void> abort_new_login();
Fallible<api_config::ApiProfile> import_credential_as_profile(database::Database& db, std::string_view provider,
                                                              std::string_view name);

}  // namespace tarnlex::tool_config::pi
