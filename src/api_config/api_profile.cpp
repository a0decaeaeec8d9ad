/*
 * Converts an ApiProfile to JSON and back through the one field list in api_profile_fields.h, so a
 * field added there reaches writer and reader alike.
 */
#include "api_config/api_profile.h"

#include "api_config/api_profile_fields.h"

#include "core/record_read.h"
#include "core/record_type_of.h"

namespace tarnlex::api_config {

core::RecordType record_type(const ApiProfile*) { return core::record_type_of<ApiProfile>("ApiProfile"); }
nlohmann::ordered_json to_json(const ApiProfile& p) { return core::record_json(p); }

Result<ApiProfile> api_profile_from_json(const nlohmann::json& value) { return core::read_record<ApiProfile>(value); }

}  // namespace tarnlex::api_config
