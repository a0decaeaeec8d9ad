#pragma once
// OpenCode's profiles (tool id "opencode") and switching. A profile is applied by its provider:
// "custom" writes its own gateway into opencode.json and drops the other managed gateways,
// "_claude_reuse" only drops them (its login is copied when OpenCode starts), any other provider
// goes into auth.json. No profile clears `provider`/`token` and every managed gateway. The files
// are written before the profile is activated; a remote switch only changes the activation.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "api_config/api_profile.h"
#include "core/error.h"
#include "tool_config/profiles.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::tool_config::opencode {

// The profile's state in the files. After an update a Claude-reuse profile leaves them as they are;
// a switch to it removes the managed gateways.
enum class ApplyReason { Update, Switch };
Fallible<void> apply_profile(const api_config::ApiProfile& profile, ApplyReason reason);

Fallible<std::vector<api_config::ApiProfile>> list_profiles(database::Database& db, std::string_view workspace_id);
Fallible<api_config::ApiProfile> create_profile(database::Database& db, const ProfileInput& input,
                                                std::string_view workspace_id);
// Re-applies the profile when it is active in a workspace of this machine.
Fallible<void> update_profile(database::Database& db, const std::string& id, const ProfileInput& input);
Fallible<void> delete_profile(database::Database& db, const std::string& id);
Fallible<void> switch_profile(database::Database& db, const std::optional<std::string>& id, std::string_view workspace_id);

}  // namespace tarnlex::tool_config::opencode
