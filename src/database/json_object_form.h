#pragma once
// The sequence form of a record: an array of its values in field order, read as the object.
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace tarnlex::database::json_fields {

// value turned into the object form when it is an array of exactly keys.size() values; any
// other value is returned as it is. An array of another length is a JSON error.
Result<nlohmann::json> object_form(const nlohmann::json& value, std::span<const std::string_view> keys,
                                   std::string_view record);

}  // namespace tarnlex::database::json_fields
