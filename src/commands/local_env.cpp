// The local Node.js environment commands: the probe and the pinned node executable.
#include "commands/groups.h"
#include "ipc/registrar.h"
#include "providers/local_node.h"
#include "providers/sqlite_tool_store.h"
#include "startup/app_state.h"

namespace tarnlex::commands {

void register_local_env_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    reg.async("detect_local_nodejs", args(shared<startup::AppState>("state")), [](startup::AppState& state) {
        providers::SqliteToolStore store(state.db);
        return providers::detect_local_nodejs(store);
    });
    reg.sync("get_local_node_custom_path", args(shared<startup::AppState>("state")), [](startup::AppState& state) {
        providers::SqliteToolStore store(state.db);
        return providers::get_local_node_custom_path(store);
    });
    reg.sync("set_local_node_custom_path", args(shared<startup::AppState>("state"), opt_str("customPath")),
             [](startup::AppState& state, const std::optional<std::string>& custom_path) {
                 providers::SqliteToolStore store(state.db);
                 return providers::set_local_node_custom_path(store, custom_path);
             });
}

}  // namespace tarnlex::commands
