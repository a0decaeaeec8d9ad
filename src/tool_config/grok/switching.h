#pragma once
// Grok's profiles in a workspace: listing, creating, updating and deleting key profiles, and
// switching: an OAuth profile's saved login becomes auth.json, a key profile becomes the managed
// block of config.toml, none removes the block. Files first, activation last, here and on a
// host; auth.json and a config.toml holding a key are owner-only.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_config/api_profile.h"
#include "core/error.h"

namespace tarnlex::database {
class Database;
}
namespace tarnlex::ssh {
class SshConnectionPool;
}

namespace tarnlex::tool_config::grok {

inline constexpr std::string_view kKeyProvider = "xai";

Fallible<std::vector<api_config::ApiProfile>> list_profiles(database::Database& db, std::string_view workspace_id);
// Answers the new id; the row is not activated and no file changes.
Fallible<std::string> create_profile(database::Database& db, std::string_view name, std::string_view base_url,
                                     std::string_view api_key, std::string_view model, std::string_view workspace_id);
// Re-applies the block when the profile is the active local one.
Fallible<void> update_profile(database::Database& db, const std::string& id, std::string_view name,
                              std::string_view base_url, std::string_view api_key, std::string_view model);
// Clears the activation and the block when the profile was the active local one.
Fallible<void> delete_profile(database::Database& db, const std::string& id);

Fallible<void> switch_profile(database::Database& db, ssh::SshConnectionPool& pool, const std::optional<std::string>& id,
                              std::string_view workspace_id);

}  // namespace tarnlex::tool_config::grok
