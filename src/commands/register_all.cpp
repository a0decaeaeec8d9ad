/*
 * Runs the registration function of one command group after another, passing the same Registrar to
 * them in turn. It keeps no state and looks at no result, so its whole effect is what the groups
 * add to the Registrar. The sequence of calls is the handler order, which makes the place of a
 * line part of its meaning.
 */
#include "commands/register_all.h"

#include "commands/groups.h"
#include "ipc/registrar.h"

namespace tarnlex::commands {

// A group takes part through its call here or through a call inside another group. Moving a line
// changes the order in which commands reach the Registrar, so sorting the list by name would not
// be a neutral edit.
void register_all(ipc::Registrar& reg) {
    // Groups in handler order.
    register_background_commands(reg);
    register_danger_guard_and_policy_commands(reg);
    register_browser_page_commands(reg);
    register_browser_tab_commands(reg);
    register_session_commands(reg);
    register_claude_transcript_commands(reg);
    register_session_analysis_commands(reg);
    register_clipboard_commands(reg);
    register_snippet_commands(reg);
    register_dashboard_commands(reg);
    register_instruction_file_and_hook_commands(reg);
    register_settings_commands(reg);
    register_pet_commands(reg);
    register_speech_commands(reg);
    register_claude_install_commands(reg);
    register_database_info_commands(reg);
    register_api_config_commands(reg);
    register_project_file_commands(reg);
    register_framework_detection_commands(reg);
    register_idea_commands(reg);
    register_git_commands(reg);
    register_mcp_server_commands(reg);
    register_mcp_endpoint_commands(reg);
    register_remote_mcp_commands(reg);
    register_client_integration_commands(reg);
    register_codex_session_arg_command(reg);
    register_assistant_workspace_commands(reg);
    register_guidance_commands(reg);
    register_gemini_mcp_server_commands(reg);
    register_statusline_commands(reg);
    register_tool_commands(reg);
    register_antigravity_config_commands(reg);
    register_grok_config_commands(reg);
    register_grok_mcp_server_commands(reg);
    register_kimi_config_commands(reg);
    register_kimi_mcp_server_commands(reg);
    register_codebuddy_mcp_server_commands(reg);
    register_pi_config_commands(reg);
    register_pi_mcp_server_commands(reg);
    register_antigravity_mcp_server_commands(reg);
    register_quota_monitor_commands(reg);
    register_codex_config_commands(reg);
    register_codex_proxy_commands(reg);
    register_chat_proxy_commands(reg);
    register_claude_proxy_commands(reg);
    register_window_commands(reg);
    register_gemini_config_commands(reg);
    register_opencode_config_commands(reg);
    register_path_diagnostics_command(reg);
    register_local_env_commands(reg);
    register_diagnostics_commands(reg);
    register_restart_commands(reg);
    register_macos_permission_commands(reg);
    register_tool_install_commands(reg);
    register_install_history_commands(reg);
    register_proxy_env_commands(reg);
    register_terminal_env_commands(reg);
    register_instance_commands(reg);
    register_memory_commands(reg);
    register_terminal_commands(reg);
    register_sync_commands(reg);
    register_checkpoint_commands(reg);
    register_system_resource_commands(reg);
    register_voice_commands(reg);
    register_phone_remote_commands(reg);
    register_project_task_commands(reg);
    register_profile_rotation_commands(reg);
    register_updater_download_commands(reg);
    register_notification_commands(reg);
    register_tray_commands(reg);
    // Defined in remote_host.cpp, which also defines register_remote_fs_commands; the two are
    // called apart, with the Maven and transfer groups between them.
    register_remote_host_commands(reg);
    register_maven_detection_commands(reg);
    register_remote_transfer_commands(reg);
    // Second half of remote_host.cpp: create, rename and delete of paths on a host.
    register_remote_fs_commands(reg);
    register_remote_git_commands(reg);
    // Also brings in the remote install commands, because this group calls
    // register_remote_install_commands itself. A separate call in this list would register
    // install_remote_tool and install_remote_nodejs twice.
    register_remote_terminal_commands(reg);
    register_codex_thread_commands(reg);
    register_claude_chat_commands(reg);
}

}  // namespace tarnlex::commands
