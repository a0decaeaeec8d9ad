#pragma once
// Grok logins kept as OAuth profiles of tool "grok" (the whole auth.json, sealed), matched by
// e-mail ignoring ASCII case, and the hand-over around the user's own `grok login`: prepare parks
// auth.json as auth.json.adding-new (or leaves a marker when there was none), finalize saves the
// new login, abort puts the parked one back. Abort without an open hand-over changes nothing, and
// a parked login is deleted only once a stored profile holds it, otherwise kept with a stamp.
#include <optional>
#include <string>
#include <string_view>

#include "api_config/api_profile.h"
#include "core/error.h"
#include "tool_config/grok/auth.h"
#include "tool_config/login_handover.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::tool_config::grok {

inline constexpr std::string_view kOAuthProvider = "xai-oauth";

// The oldest local OAuth profile whose saved login has the same e-mail; none for a blank e-mail.
std::optional<std::string> find_matching_oauth_profile(database::Database& db, std::string_view login_text);
// Updates the matching profile (name included) or creates one in "local"; "账号名称不能为空".
Fallible<api_config::ApiProfile> save_oauth_profile(database::Database& db, std::string_view name,
                                                    std::string_view login_text);
// The login's e-mail trimmed, else "Grok 账号".
std::string default_profile_name(std::string_view login_text);

Fallible<PrepareLogin> prepare_new_login(database::Database& db);
Fallible<api_config::ApiProfile> finalize_new_login(database::Database& db, const std::optional<std::string>& name);
Fallible<void> abort_new_login();
Fallible<api_config::ApiProfile> import_oauth_as_profile(database::Database& db, std::string_view name);
// The current login, or a stored profile's; none where there is none (no network request).
Fallible<std::optional<AccountInfo>> account_info(database::Database& db, const std::optional<std::string>& profile_id);

}  // namespace tarnlex::tool_config::grok
