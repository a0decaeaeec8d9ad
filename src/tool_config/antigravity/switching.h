#pragma once
// Antigravity's profiles and login state: the status of the live item, listing, renaming,
// deleting (the active one logs out) and switching, which writes the profile's login into the
// live item before it marks the profile active. Account commands refuse remote workspaces: the
// login lives in each machine's own credential store.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_config/api_profile.h"
#include "core/error.h"
#include "tool_config/antigravity/credentials.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::tool_config::antigravity {

class Keyring;

Fallible<AuthStatus> auth_status(Keyring& keyring);
Fallible<std::vector<api_config::ApiProfile>> list_profiles(database::Database& db, std::string_view workspace_id);
// Without an id only the activation is cleared; the live item stays.
Fallible<void> switch_profile(database::Database& db, Keyring& keyring, const std::optional<std::string>& id,
                              std::string_view workspace_id);
Fallible<void> delete_profile(database::Database& db, Keyring& keyring, const std::string& id,
                              std::string_view workspace_id);
// Name and proxy flag only; the stored login is kept.
Fallible<void> update_profile(database::Database& db, const std::string& id, std::string_view name, bool use_proxy);
// Of a profile's stored login, or of the live item without an id; none without a usable login.
Fallible<std::optional<CredentialInfo>> account_info(database::Database& db, Keyring& keyring,
                                                     const std::optional<std::string>& profile_id);

}  // namespace tarnlex::tool_config::antigravity
