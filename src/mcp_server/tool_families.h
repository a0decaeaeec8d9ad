#pragma once
// The tool families of the application's catalogue, each adding its tools' records,
// descriptions and params.
#include "mcp_server/catalogue.h"

namespace tarnlex::mcp_server {

// Sessions and transcripts: recent_projects, list_sessions, get_session, open_session,
// read_session_transcript, resolve_session_ref, search_sessions.
void add_session_tools(Catalogue& catalogue);
// Snippets, statistics, API profiles and memories.
void add_knowledge_tools(Catalogue& catalogue);
// Project folders: ask_project, inspect_project, match_project_skills, read_project_skill,
// list_project_dir, read_project_file, write_project_file, edit_project_file.
void add_project_tools(Catalogue& catalogue);
// Project tasks: list_project_tasks, scan_project_tasks, resolve_and_start_task.
void add_task_tools(Catalogue& catalogue);
// Agent orchestration: start_agent_session, send_to_session, watch_session, get_session_status,
// control_session.
void add_agent_tools(Catalogue& catalogue);

// Browser tabs: open, list, close, share, navigate, eval, eval_result, screenshot, snapshot,
// console, network, the recording, and device emulation.
void add_browser_tab_tools(Catalogue& catalogue);
// Browser pages: input, waits, dialogs, file transfer, cookies, storage, extraction, mocking,
// replay, assertions, frames and element shots.
void add_browser_action_tools(Catalogue& catalogue);

// The params of a tool: every field of the record (absent ones null) under the host's spelling,
// and an absent `limit` filled with the tool's default.
std::function<nlohmann::json(const nlohmann::json&)> params_with(const Record& record,
                                                                 std::map<std::string, std::string> renamed = {},
                                                                 std::optional<std::uint32_t> default_limit = std::nullopt);

}  // namespace tarnlex::mcp_server
