#pragma once
// One file per command group and the contract table `commands.tsv`: declarations only, each body a
// call into its area.
// Its files in detail: docs/ARCHITECTURE.md, "Areas in detail".
//
// Every command group of the application, registered in handler order. Groups own only their
// declarations; the logic stays in the subsystems' services.
namespace tarnlex::ipc {
class Registrar;
}

namespace tarnlex::commands {

// Adding a group: write src/commands/<group>.cpp defining `void register_<group>(ipc::Registrar&)`
// (declare it in groups.h), and call it from register_all in handler order.
void register_all(ipc::Registrar& reg);

}  // namespace tarnlex::commands
