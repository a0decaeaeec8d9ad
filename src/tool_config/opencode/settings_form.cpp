#include "tool_config/opencode/settings_form.h"

#include "tool_config/opencode/config_file.h"

namespace tarnlex::tool_config::opencode {

Fallible<ApiConfig> read_settings() {
    auto config = TRY(read_api_config());
    config.model = TRY(read_default_model());
    return config;
}

Fallible<void> write_settings(const ApiConfig& config) {
    // An opencode.json that cannot take the model stops the save before auth.json changes.
    TRY(read_config_for_edit());
    TRY(write_auth_entry(config));
    return write_default_model(config.model);
}

}  // namespace tarnlex::tool_config::opencode
