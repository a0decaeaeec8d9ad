#pragma once
// What the configuration form shows and saves: the provider and key of auth.json and the default
// model of opencode.json.
#include "core/error.h"
#include "tool_config/opencode/auth_file.h"

namespace tarnlex::tool_config::opencode {

// read_api_config with `model` from opencode.json (base URL always empty).
Fallible<ApiConfig> read_settings();
// write_auth_entry, then the model into opencode.json (removed when empty).
Fallible<void> write_settings(const ApiConfig& config);

}  // namespace tarnlex::tool_config::opencode
