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
// API profile commands (api_config.cpp).
void register_api_config_commands(ipc::Registrar& reg);
// Local git commands (src/commands/git.cpp).
void register_git(ipc::Registrar& reg);
// Tool installation (src/commands/tool_install.cpp): the npm and script installers, and the
// settings page's Claude Code installer.
void register_tool_install(ipc::Registrar& reg);
void register_claude_install(ipc::Registrar& reg);
// Tool and provider commands (src/commands/tools.cpp).
void register_tools(ipc::Registrar& reg);
// The provider session commands (provider_sessions.cpp), registered by register_tools in their place.
void register_provider_sessions(ipc::Registrar& reg);
// Local Node.js environment commands (src/commands/local_env.cpp).
void register_local_env(ipc::Registrar& reg);

// Session records, project memories and checkpoints (sessions.cpp, memories.cpp, checkpoints.cpp).
void register_session_commands(ipc::Registrar& reg);
void register_memory_commands(ipc::Registrar& reg);
void register_checkpoint_commands(ipc::Registrar& reg);

// Claude Code transcript commands (claude_transcripts.cpp).
void register_claude_transcripts(ipc::Registrar& reg);

// Instance commands (instances.cpp).
void register_instance_commands(ipc::Registrar& reg);

// pty_* (terminal.cpp)
void register_terminal(ipc::Registrar& reg);
// Keep-awake, memory and GPU commands (system_resources.cpp).
void register_system_resource_commands(ipc::Registrar& reg);

}  // namespace tarnlex::commands
