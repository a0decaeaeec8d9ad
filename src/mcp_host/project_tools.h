#pragma once
// The project tools: an agent looks into a project folder on this machine (its profile, skills,
// tree and files), changes its files, recalls what the application knows of it, and asks a
// headless Claude Code inside it. Only a full-scope token reaches them; every path goes through
// the project broker's guard (project_broker/path_guard.h).
#include "mcp_host/tool_dispatch.h"

namespace tarnlex::mcp_host {

ToolOutcome inspect_project_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope);
ToolOutcome match_project_skills_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope);
ToolOutcome read_project_skill_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope);
ToolOutcome list_project_dir_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope);
ToolOutcome read_project_file_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope);
ToolOutcome write_project_file_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope);
ToolOutcome edit_project_file_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope);
ToolOutcome recall_project_experience_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope);

// A broker's failure message with the kind its words give.
ToolFailure project_failure(std::string message);

// The largest file the file tools read: 5 MiB, exactly that accepted.
inline constexpr std::uint64_t kProjectFileMaxBytes = 5ull * 1024 * 1024;

}  // namespace tarnlex::mcp_host
