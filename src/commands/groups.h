#pragma once
// One registration function per command group, each defined in src/commands/<group>.cpp.
namespace tarnlex::ipc {
class Registrar;
}

namespace tarnlex::commands {

// Tool and provider commands (src/commands/tools.cpp).
void register_tools(ipc::Registrar& reg);
// Local Node.js environment commands (src/commands/local_env.cpp).
void register_local_env(ipc::Registrar& reg);

}  // namespace tarnlex::commands
