#pragma once
// Area `src/commands/` in full (docs/ARCHITECTURE.md has one line per area): One file per command
// group (`<group>.cpp` exporting `register_<group>(ipc::Registrar&)`, declared in `groups.h`), all
// called in handler order by `commands::register_all` (`register_all.h`). The contract table
// `commands.tsv` lists every command; `tests/commands` checks each registered command against its
// row.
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
