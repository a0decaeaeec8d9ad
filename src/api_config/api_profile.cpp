#include "api_config/api_profile.h"

#include "api_config/api_profile_fields.h"

#include "database/json_fields.h"

namespace tarnlex::api_config {

nlohmann::ordered_json to_json(const ApiProfile& p) { return core::record_json(p); }

Result<ApiProfile> api_profile_from_json(const nlohmann::json& value) {
    auto r = TRY(database::json_fields::FieldReader::of(value, "ApiProfile"));
    ApiProfile p;
    p.id = TRY(r.text("id"));
    p.name = TRY(r.text("name"));
    p.provider = TRY(r.text("provider"));
    p.api_key = TRY(r.text("api_key"));
    p.base_url = TRY(r.text("base_url"));
    p.is_active = TRY(r.boolean("is_active"));
    p.tool_id = TRY(r.text("tool_id"));
    p.model = TRY(r.text("model"));
    p.use_proxy = TRY(r.boolean("use_proxy"));
    p.key_auth_type = TRY(r.optional_text("key_auth_type")).value_or(std::string(kAuthAuto));
    p.auth_type = TRY(r.optional_text("auth_type")).value_or(std::string(kAuthApiKey));
    p.oauth_payload = TRY(r.optional_text("oauth_payload"));
    p.workspace_id = TRY(r.optional_text("workspace_id")).value_or(std::string(kLocalWorkspace));
    p.created_at = TRY(r.text("created_at"));
    p.updated_at = TRY(r.text("updated_at"));
    return p;
}

}  // namespace tarnlex::api_config
