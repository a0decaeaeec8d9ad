#pragma once
// The profile commands of the tools whose key profiles share one family (Gemini CLI, OpenCode):
// "list_<tool>_api_profiles", "create_…", "update_…", "delete_…" and "switch_<tool>_api_profile",
// in that order, over the tool's own operations.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "tool_config/profiles.h"

namespace tarnlex::ipc {
class Registrar;
}

namespace tarnlex::commands {

struct KeyProfileOps {
    Fallible<nlohmann::ordered_json> (*list)(database::Database&, std::string_view workspace_id);
    Fallible<nlohmann::ordered_json> (*create)(database::Database&, const tool_config::ProfileInput&,
                                               std::string_view workspace_id);
    Fallible<void> (*update)(database::Database&, const std::string& id, const tool_config::ProfileInput&);
    Fallible<void> (*remove)(database::Database&, const std::string& id);
    Fallible<void> (*switch_to)(database::Database&, const std::optional<std::string>& id, std::string_view workspace_id);
};

// tool is the name part of the commands ("gemini", "opencode").
void register_key_profile_commands(ipc::Registrar& reg, std::string_view tool, KeyProfileOps ops);

}  // namespace tarnlex::commands
