#pragma once
// One registration function per command group, each defined in src/commands/<group>.cpp.
namespace tarnlex::ipc {
class Registrar;
}

namespace tarnlex::commands {

// The data store's groups (snippets, dashboard, settings, database information, install history).
void register_snippet_commands(ipc::Registrar& reg);
void register_dashboard_commands(ipc::Registrar& reg);
void register_settings_commands(ipc::Registrar& reg);
void register_database_info_commands(ipc::Registrar& reg);
void register_install_history_command(ipc::Registrar& reg);

}  // namespace tarnlex::commands
