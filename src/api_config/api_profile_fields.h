#pragma once
// The API profile's row and JSON form, one list for the store, the writer and the reader. Columns
// that older rows hold as NULL read as the profile's defaults; an empty workspace reads as "local"
// too. In JSON the two auth types and the workspace may be absent or null, read as the defaults.
#include "api_config/api_profile.h"
#include "database/row_fields.h"

namespace tarnlex::api_config {

// The stored key opened; one sealed under another install's key reads as empty (logged), so the
// list stays usable.
Result<std::string> opened_api_key(const database::sql::Statement& row, int column);

// Named as the column, so that an ORDER BY workspace_id sorts the value read.
inline constexpr const char* kProfileWorkspace = "COALESCE(NULLIF(workspace_id, ''), 'local') AS workspace_id";

constexpr auto fields_of(const ApiProfile*) {
    using P = ApiProfile;
    using database::sql::column;
    return std::tuple{column("id", &P::id), column("name", &P::name), column("provider", &P::provider),
                      column("api_key", &P::api_key).read_with<opened_api_key>(),
                      column("base_url", &P::base_url).null_keeps(), column("is_active", &P::is_active).null_keeps(),
                      column("tool_id", &P::tool_id), column("model", &P::model).null_keeps(),
                      column("use_proxy", &P::use_proxy).lenient(),
                      column("key_auth_type", &P::key_auth_type).null_keeps().absent_keeps(),
                      column("auth_type", &P::auth_type).null_keeps().absent_keeps(),
                      column("oauth_payload", &P::oauth_payload),
                      column("workspace_id", &P::workspace_id).from(kProfileWorkspace).absent_keeps(),
                      column("created_at", &P::created_at), column("updated_at", &P::updated_at)};
}

// The same columns as the profile's, without the key and the payload.
constexpr auto fields_of(const ProfileHead*) {
    using P = ProfileHead;
    using database::sql::column;
    return std::tuple{column("id", &P::id), column("name", &P::name), column("provider", &P::provider),
                      column("base_url", &P::base_url).null_keeps(), column("is_active", &P::is_active).null_keeps(),
                      column("tool_id", &P::tool_id), column("model", &P::model).null_keeps(),
                      column("key_auth_type", &P::key_auth_type).null_keeps().absent_keeps(),
                      column("auth_type", &P::auth_type).null_keeps().absent_keeps()};
}

// Listed so a profile row and its edit are made from it by key.
constexpr auto fields_of(const KeyProfileInput*) {
    using F = KeyProfileInput;
    using core::field;
    return std::tuple{field("name", &F::name),         field("provider", &F::provider), field("api_key", &F::api_key),
                      field("base_url", &F::base_url), field("model", &F::model),       field("use_proxy", &F::use_proxy)};
}

constexpr std::string_view record_name(const ApiProfile*) { return "ApiProfile"; }

}  // namespace tarnlex::api_config
