// The local Node.js environment commands: the probe and the pinned node executable.
#include "commands/app_db.h"
#include "commands/groups.h"
#include "ipc/registrar.h"
#include "providers/local_node.h"
#include "providers/sqlite_tool_store.h"

namespace tarnlex::commands {

void register_local_env_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    // The probe is async, while reading and setting the path are sync. Each handler builds its own
    // store on the shared database handle for the length of one call, so no store object is
    // carried from one command to the next.
    reg.async("detect_local_nodejs", args(shared_db()), [](std::shared_ptr<database::Database>& db) {
        providers::SqliteToolStore store(db);
        return providers::detect_local_nodejs(store);
    });
    reg.sync("get_local_node_custom_path", args(shared_db()), [](std::shared_ptr<database::Database>& db) {
        providers::SqliteToolStore store(db);
        return providers::get_local_node_custom_path(store);
    });
    // An absent customPath is forwarded as an empty optional rather than an empty string, so the
    // provider can tell the two apart.
    reg.sync("set_local_node_custom_path", args(shared_db(), opt_str("customPath")),
             [](std::shared_ptr<database::Database>& db, const std::optional<std::string>& custom_path) {
                 providers::SqliteToolStore store(db);
                 return providers::set_local_node_custom_path(store, custom_path);
             });
}

}  // namespace tarnlex::commands
