#pragma once
// API profiles: the `api_profiles` store, Claude Code's key and OAuth logins applied to its files,
// rotation, model lists and the key tests.
// Its files in detail: docs/ARCHITECTURE.md, "Areas in detail".
//
// The `api_profiles` store: the row reader, listing, insert, update, delete, and activation,
// which keeps at most one active profile per tool and workspace. Keys are sealed on write and
// opened on read; every statement runs on the main connection under its lock.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_config/api_profile.h"
#include "core/error.h"
#include "core/record_json.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::api_config {

using database::Database;

// Oldest first within workspace, then tool.
Result<std::vector<ApiProfile>> list_all_profiles(Database& db);
// The profiles of one tool in one workspace, oldest first.
Result<std::vector<ApiProfile>> list_profiles_for_tool(Database& db, std::string_view workspace_id,
                                                       std::string_view tool_id);
// The same, their heads only: no key is opened.
Result<std::vector<ProfileHead>> list_profile_heads_for_tool(Database& db, std::string_view workspace_id,
                                                             std::string_view tool_id);
// Claude Code's profiles of the local workspace.
Result<std::vector<ApiProfile>> list_claude_profiles(Database& db);
Result<std::optional<ApiProfile>> get_profile(Database& db, std::string_view id);
Result<std::optional<ApiProfile>> active_profile_for_tool(Database& db, std::string_view tool_id,
                                                          std::string_view workspace_id);
Result<std::optional<ApiProfile>> get_active_claude_profile(Database& db);

// A row to insert; a missing workspace is "local", a missing payload NULL. The payload is
// stored as given (callers seal it); the key is sealed here.
struct NewProfile {
    std::string id;
    std::string name;
    std::string provider;
    std::string api_key;
    std::string base_url;
    std::string tool_id;
    std::string model;
    bool use_proxy = false;
    std::string key_auth_type{kAuthAuto};
    std::string auth_type{kAuthApiKey};
    std::optional<std::string> oauth_payload;
    std::optional<std::string> workspace_id;
};
// Listed so a row is made from a profile or an input by `core::copy_record`, not member by member.
constexpr auto fields_of(const NewProfile*) {
    using P = NewProfile;
    using core::field;
    return std::tuple{field("id", &P::id),           field("name", &P::name),
                      field("provider", &P::provider), field("api_key", &P::api_key),
                      field("base_url", &P::base_url), field("tool_id", &P::tool_id),
                      field("model", &P::model),       field("use_proxy", &P::use_proxy),
                      field("key_auth_type", &P::key_auth_type), field("auth_type", &P::auth_type),
                      field("oauth_payload", &P::oauth_payload), field("workspace_id", &P::workspace_id)};
}
Result<void> insert_profile(Database& db, const NewProfile& profile);

// The editable columns of a row.
struct ProfileEdit {
    std::string id;
    std::string name;
    std::string provider;
    std::string api_key;
    std::string base_url;
    std::string model;
    bool use_proxy = false;
    std::string key_auth_type{kAuthAuto};
};
constexpr auto fields_of(const ProfileEdit*) {
    using E = ProfileEdit;
    using core::field;
    return std::tuple{field("id", &E::id),           field("name", &E::name),   field("provider", &E::provider),
                      field("api_key", &E::api_key), field("base_url", &E::base_url), field("model", &E::model),
                      field("use_proxy", &E::use_proxy), field("key_auth_type", &E::key_auth_type)};
}
// Leaves auth type, payload, tool, workspace, activation and creation time; true when a row changed.
Result<bool> update_profile_basic(Database& db, const ProfileEdit& edit);
// As update_profile_basic plus the auth type, and the payload when one is given (a value or
// null); without one the stored payload stays.
using PayloadChange = std::optional<std::optional<std::string>>;
Result<bool> update_profile_full(Database& db, const ProfileEdit& edit, std::string_view auth_type,
                                 const PayloadChange& payload);
// True when a row was deleted.
Result<bool> delete_profile_row(Database& db, std::string_view id);

// Deactivates every profile of the tool in the workspace and activates profile_id, in one
// transaction: no reader sees two active profiles or a half-done switch. The id is trusted to
// belong to that tool and workspace.
Result<void> set_active_profile(Database& db, std::string_view workspace_id, std::string_view tool_id,
                                const std::optional<std::string>& profile_id);

// "api_key" and "auth_token" exactly; anything else, and none, is "auto".
std::string normalize_key_auth_type(const std::optional<std::string>& text);
// The proxy switch a new Claude Code OAuth profile is stored with ("network.proxy.claude-code").
bool oauth_profile_use_proxy_default(Database& db);
// Whether the tool's proxy switch ("network.proxy.<tool>") is on.
Result<bool> tool_proxy_switch(Database& db, std::string_view tool_id);

// A fresh profile id: a version-4 UUID text.
Result<std::string> new_profile_id();

}  // namespace tarnlex::api_config
