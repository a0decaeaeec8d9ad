// The local Node.js environment commands: the probe and the pinned node executable.
#include "app/app_state.h"
#include "commands/groups.h"
#include "ipc/registrar.h"
#include "providers/local_node.h"
#include "providers/sqlite_tool_store.h"

namespace tarnlex::commands {

void register_local_env(ipc::Registrar& reg) {
    using namespace ipc::params;
    reg.async("detect_local_nodejs", args(shared<app::AppState>("state")), [](app::AppState& state) {
        provider::SqliteToolStore store(state.db);
        return local_env::detect_local_nodejs(store);
    });
    reg.sync("get_local_node_custom_path", args(shared<app::AppState>("state")), [](app::AppState& state) {
        provider::SqliteToolStore store(state.db);
        return local_env::get_local_node_custom_path(store);
    });
    reg.sync("set_local_node_custom_path", args(shared<app::AppState>("state"), opt_str("customPath")),
             [](app::AppState& state, const std::optional<std::string>& custom_path) {
                 provider::SqliteToolStore store(state.db);
                 return local_env::set_local_node_custom_path(store, custom_path);
             });
}

}  // namespace tarnlex::commands
