/*
 * Joins Pi's file names to the agent folder, which is asked for on each call, and pairs two of
 * those paths with their remote expressions and labels; a failed folder lookup is returned in
 * place of a path.
 */
#include "tool_config/pi/paths.h"

#include "workspace/tool_paths.h"

namespace fs = std::filesystem;

namespace tarnlex::tool_config::pi {

Fallible<fs::path> auth_json_path() { return TRY(workspace::pi_agent_dir()) / "auth.json"; }
Fallible<fs::path> adding_new_auth_path() { return TRY(workspace::pi_agent_dir()) / "auth.json.adding-new"; }
Fallible<fs::path> models_json_path() { return TRY(workspace::pi_agent_dir()) / "models.json"; }

Fallible<workspace::FileAddress> auth_json_address() {
    return workspace::FileAddress{TRY(auth_json_path()), kRemoteAuthJson, "auth.json"};
}

Fallible<workspace::FileAddress> models_json_address() {
    return workspace::FileAddress{TRY(models_json_path()), kRemoteModelsJson, "models.json"};
}

}  // namespace tarnlex::tool_config::pi
