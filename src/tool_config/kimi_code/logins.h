#pragma once
// Kimi Code logins kept as OAuth profiles of tool "kimi-code", and the hand-over around the
// user's own `kimi login`: prepare parks the credentials folder as credentials.adding-new,
// finalize saves the new login, abort puts the parked one back. A parked login is deleted only
// once a stored profile holds it; otherwise it is kept beside with a stamp.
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

namespace tarnlex::tool_config::kimi_code {

inline constexpr std::string_view kOAuthProvider = "kimi-oauth";

// The local OAuth profile of the snapshot's account, matched by token identity.
std::optional<std::string> find_matching_oauth_profile(database::Database& db, std::string_view snapshot);
// Updates the matching profile (name included) or creates one in "local"; "账号名称不能为空".
Fallible<api_config::ApiProfile> save_oauth_profile(database::Database& db, std::string_view snapshot,
                                                    std::string_view name);

Fallible<PrepareLogin> prepare_new_login(database::Database& db);
Fallible<api_config::ApiProfile> finalize_new_login(database::Database& db, const std::optional<std::string>& name);
Fallible<void> abort_new_login();
Fallible<api_config::ApiProfile> import_oauth_as_profile(database::Database& db, const std::optional<std::string>& name);

}  // namespace tarnlex::tool_config::kimi_code
