#pragma once
// One registration function per command group, each defined in src/commands/<group>.cpp. Every
// command file includes this, so each sees the records whose reply types the page gets.
#include "commands/reply_records.h"

namespace tarnlex::ipc {
class Registrar;
}

namespace tarnlex::commands {

// Background images and presets (background.cpp).
void register_background_commands(ipc::Registrar& reg);
// The data store's groups (snippets, dashboard, settings, database information, install history).
void register_snippet_commands(ipc::Registrar& reg);
void register_dashboard_commands(ipc::Registrar& reg);
void register_settings_commands(ipc::Registrar& reg);
void register_database_info_commands(ipc::Registrar& reg);
void register_install_history_commands(ipc::Registrar& reg);
// The desktop pet: settings, packs and memories (pet.cpp).
void register_pet_commands(ipc::Registrar& reg);
// API profile commands (api_config.cpp).
void register_api_config_commands(ipc::Registrar& reg);
// Codex probe commands (codex_probes.cpp): the rate-limit pair and the catalogue trio, each
// registered where its rows fall among the Codex configuration commands.
void register_codex_rate_limit_commands(ipc::Registrar& reg);
void register_codex_catalogue_commands(ipc::Registrar& reg);
// Profile rotation commands (profile_rotation.cpp).
void register_profile_rotation_commands(ipc::Registrar& reg);
// The update download: sources, probes, start, pause, resume, cancel, install (updater_download.cpp).
void register_updater_download_commands(ipc::Registrar& reg);
// Speech recognition (voice.cpp, registered among the installation commands).
void register_speech_commands(ipc::Registrar& reg);
// Window visibility, voice input, polish, suggestions, shortcuts and history (voice.cpp).
void register_voice_commands(ipc::Registrar& reg);
// Notification channels, the dispatch and the test send (notification.cpp).
void register_notification_commands(ipc::Registrar& reg);
// Sync file, share text and WebDAV commands (sync.cpp).
void register_sync_commands(ipc::Registrar& reg);
// Local git commands (src/commands/git.cpp).
void register_git_commands(ipc::Registrar& reg);
// MCP server lists of Claude Code (mcp_servers.cpp) and Gemini CLI (gemini_mcp_servers.cpp).
void register_mcp_server_commands(ipc::Registrar& reg);
void register_gemini_mcp_server_commands(ipc::Registrar& reg);
// The local MCP endpoint's status and named tokens (mcp_endpoint.cpp).
void register_mcp_endpoint_commands(ipc::Registrar& reg);
// Client integration (client_integration.cpp): remote MCP and the sidecar report after the endpoint
// commands; the integrate, disconnect and status commands; the assistant's folder after the
// Codex session argument.
void register_remote_mcp_commands(ipc::Registrar& reg);
void register_client_integration_commands(ipc::Registrar& reg);
void register_assistant_workspace_commands(ipc::Registrar& reg);
// The session-identity `-c` argument for a `codex` command line, among the client integration
// commands (codex_thread.cpp).
void register_codex_session_arg_command(ipc::Registrar& reg);
// Antigravity's configuration, accounts and logins (antigravity_config.cpp).
void register_antigravity_config_commands(ipc::Registrar& reg);
// Grok's configuration, quota, profiles and logins (grok_config.cpp) and its MCP servers through
// its CLI (grok_mcp_servers.cpp).
void register_grok_config_commands(ipc::Registrar& reg);
void register_grok_mcp_server_commands(ipc::Registrar& reg);
// Claude Code's status line: the script, its settings entry, the context and runtime files (statusline.cpp).
void register_statusline_commands(ipc::Registrar& reg);
// Kimi Code's configuration, profiles and logins (kimi_config.cpp).
void register_kimi_config_commands(ipc::Registrar& reg);
// MCP server lists of Kimi Code and CodeBuddy (scoped_mcp_servers.cpp).
void register_kimi_mcp_server_commands(ipc::Registrar& reg);
void register_codebuddy_mcp_server_commands(ipc::Registrar& reg);
// Pi's credentials, profiles, login hand-over and cross-import (pi_config.cpp).
void register_pi_config_commands(ipc::Registrar& reg);
// Pi's MCP server list (pi_mcp_servers.cpp).
void register_pi_mcp_server_commands(ipc::Registrar& reg);
// MCP server lists of Antigravity (scoped_mcp_servers.cpp).
void register_antigravity_mcp_server_commands(ipc::Registrar& reg);
// The quota monitor: usage of the Claude login, accounts, passes and switches (quota_monitor.cpp).
void register_quota_monitor_commands(ipc::Registrar& reg);
// Codex's config.toml and auth.json, provider selection, profiles, logins and MCP servers (codex_config.cpp).
void register_codex_config_commands(ipc::Registrar& reg);
// Gemini CLI's configuration and profiles (gemini_config.cpp).
void register_gemini_config_commands(ipc::Registrar& reg);
// OpenCode's auth.json, gateways, launch environment and profiles (opencode_config.cpp).
void register_opencode_config_commands(ipc::Registrar& reg);
// Tool installation (src/commands/tool_install.cpp): the npm and script installers, and the
// settings page's Claude Code installer.
void register_tool_install_commands(ipc::Registrar& reg);
void register_claude_install_commands(ipc::Registrar& reg);
// Tool and provider commands (src/commands/tools.cpp).
void register_tool_commands(ipc::Registrar& reg);
// The provider session commands (provider_sessions.cpp), registered by register_tool_commands in their place.
void register_provider_session_commands(ipc::Registrar& reg);
// The diagnostics page (diagnostics.cpp): the PATH check, registered before the Node.js
// commands; heartbeat, log line, report, log folder, bundle and engine check; the two commands
// of another desktop, after restart_app; the terminal environment, after the proxy environments.
void register_path_diagnostics_command(ipc::Registrar& reg);
void register_diagnostics_commands(ipc::Registrar& reg);
void register_macos_permission_commands(ipc::Registrar& reg);
void register_terminal_env_commands(ipc::Registrar& reg);
// Local Node.js environment commands (src/commands/local_env.cpp).
void register_local_env_commands(ipc::Registrar& reg);
// Proxy commands (proxies.cpp): has_ambient_proxy_env, registered by the Pi group in its place,
// the Anthropic-chat proxy's start, stop and status, and the proxy test and environments.
void register_ambient_proxy_command(ipc::Registrar& reg);
void register_codex_proxy_commands(ipc::Registrar& reg);
void register_chat_proxy_commands(ipc::Registrar& reg);
void register_claude_proxy_commands(ipc::Registrar& reg);
void register_proxy_env_commands(ipc::Registrar& reg);

// The Codex app-server's threads, turns, approvals and rules (codex_thread.cpp).
void register_codex_thread_commands(ipc::Registrar& reg);

// Claude chat sessions run headless (claude_chat.cpp).
void register_claude_chat_commands(ipc::Registrar& reg);

// Session records, project memories and checkpoints (sessions.cpp, memories.cpp, checkpoints.cpp).
void register_session_commands(ipc::Registrar& reg);
void register_memory_commands(ipc::Registrar& reg);
void register_checkpoint_commands(ipc::Registrar& reg);

// Claude Code transcript commands (claude_transcripts.cpp).
void register_claude_transcript_commands(ipc::Registrar& reg);
// Transcript archive size, content search, summary and file changes (session_analysis.cpp).
void register_session_analysis_commands(ipc::Registrar& reg);

// Instance commands (instances.cpp).
void register_instance_commands(ipc::Registrar& reg);

// pty_* (terminal.cpp)
void register_terminal_commands(ipc::Registrar& reg);
// Remote hosts, workspaces, connect and test (remote_host.cpp).
void register_remote_host_commands(ipc::Registrar& reg);
// Remote file creation, renaming and deletion (remote_host.cpp).
void register_remote_fs_commands(ipc::Registrar& reg);
// Git in a project on a remote host (remote_git.cpp).
void register_remote_git_commands(ipc::Registrar& reg);
// The remote folder helper, tmux sessions and remote terminals (remote_terminal.cpp).
void register_remote_terminal_commands(ipc::Registrar& reg);
// Installing Node.js and agent tools on a host (remote_install.cpp), registered by
// register_remote_terminal_commands in their place.
void register_remote_install_commands(ipc::Registrar& reg);
// SFTP browsing and transfers (remote_transfer.cpp).
void register_remote_transfer_commands(ipc::Registrar& reg);
// Project tasks: store, runner, ports and scan (project_tasks.cpp).
void register_project_task_commands(ipc::Registrar& reg);
// The file panel's commands (project_files.cpp): the local files, searches and previews before the
// framework probe, the IntelliJ IDEA trio after it.
void register_project_file_commands(ipc::Registrar& reg);
void register_idea_commands(ipc::Registrar& reg);
// The clipboard commands (clipboard.cpp).
void register_clipboard_commands(ipc::Registrar& reg);
// The framework and Maven probes of a project folder (project_probes.cpp), each in its place.
void register_framework_detection_commands(ipc::Registrar& reg);
void register_maven_detection_commands(ipc::Registrar& reg);
// Keep-awake, memory and GPU commands (system_resources.cpp).
void register_system_resource_commands(ipc::Registrar& reg);

// Claude Code settings (claude_settings.cpp): the guard and policy commands, the instruction-file
// and hook commands, and the guidance commands, each in its place of the handler order.
void register_danger_guard_and_policy_commands(ipc::Registrar& reg);
// The embedded browser (browser.cpp): page commands (evaluation, return channel, screenshots), then
// tab commands (tabs and the host window), each where its rows fall.
void register_browser_page_commands(ipc::Registrar& reg);
void register_browser_tab_commands(ipc::Registrar& reg);
// Called inside those two (browser_device.cpp): the device rows, and browser_load_url.
void register_browser_device_commands(ipc::Registrar& reg);
void register_browser_load_url_command(ipc::Registrar& reg);
// Called inside those two (browser_windows.cpp): design mode, preview windows and the self-test,
// the tab menu, and link pictures.
void register_browser_design_commands(ipc::Registrar& reg);
void register_browser_preview_commands(ipc::Registrar& reg);
void register_browser_tab_menu_commands(ipc::Registrar& reg);
void register_browser_capture_command(ipc::Registrar& reg);
void register_instruction_file_and_hook_commands(ipc::Registrar& reg);
void register_guidance_commands(ipc::Registrar& reg);

// The main window's geometry, native window operations and focus repair (window.cpp).
void register_window_commands(ipc::Registrar& reg);
// The tray menu's refreshes and the application restart (tray.cpp).
void register_tray_commands(ipc::Registrar& reg);
void register_restart_commands(ipc::Registrar& reg);
// The phone gateway: start, stop, status, audit log, pairing and paired devices (phone_remote.cpp).
void register_phone_remote_commands(ipc::Registrar& reg);

}  // namespace tarnlex::commands
