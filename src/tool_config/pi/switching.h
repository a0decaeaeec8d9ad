#pragma once
// Pi's API profiles (tool "pi"): each names the Pi provider it feeds. Switching writes the key
// (or a saved login) into that provider's member of auth.json and the endpoint into models.json,
// here or on a host, and activates the profile only once both are written.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_config/api_profile.h"
#include "api_config/provider_env.h"
#include "core/error.h"

namespace tarnlex::database {
class Database;
}
namespace tarnlex::ssh {
class SshConnectionPool;
}

namespace tarnlex::tool_config::pi {

struct ProfileFields {
    std::string name;
    std::string provider;
    std::string api_key;
    std::string base_url;
    std::string model;
};

Fallible<std::vector<api_config::ApiProfile>> list_profiles(database::Database& db, std::string_view workspace_id);
// The new id; nothing is activated and no file changes.
Fallible<std::string> create_profile(database::Database& db, const ProfileFields& fields, std::string_view workspace_id);
// Re-applies the request's values to Pi's files when the profile is the active local one.
Fallible<void> update_profile(database::Database& db, const std::string& id, const ProfileFields& fields);
// When the profile was the active local one: no Pi profile is active afterwards, and its
// provider's member and override leave Pi's files (failures there are only logged).
Fallible<void> delete_profile(database::Database& db, const std::string& id);
// Without an id, only the activation is cleared.
Fallible<void> switch_profile(database::Database& db, ssh::SshConnectionPool& pool, const std::optional<std::string>& id,
                              std::string_view workspace_id);
// The base-URL variable the active local profile's provider needs; never the key.
Fallible<api_config::EnvVars> active_profile_env(database::Database& db);

}  // namespace tarnlex::tool_config::pi
