// The instance commands whose bodies exist: which instance this process is.
#include "commands/groups.h"
#include "ipc/registrar.h"
#include "startup/app_state.h"

namespace tarnlex::commands {

void register_instance_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    // The instance number, or null for the default instance.
    reg.sync("get_instance_id", args(shared<startup::AppState>("state")), [](startup::AppState& state) {
        return state.instance.number == 0 ? nlohmann::json(nullptr) : nlohmann::json(state.instance.number);
    });
}

}  // namespace tarnlex::commands
