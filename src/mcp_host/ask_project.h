#pragma once
// ask_project: a question or task put to another project's own Claude Code, run headless in
// that folder in its normal approval mode, or with every permission prompt off when the caller
// asks (skip_permissions) and the user confirms it in the window. Off when the setting
// "mcp.askProjectEnabled" is exactly "false"; a full-scope token only.
#include <chrono>
#include <memory>
#include <string>

#include "core/child_process.h"
#include "mcp_host/tool_dispatch.h"

namespace tarnlex::mcp_host {

ToolOutcome ask_project_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope);

// The run's limit from `timeoutSec`: 120 s by default, held within 15 to 600 s.
std::chrono::seconds ask_project_limit(const nlohmann::json& args);
// `claude -p [--dangerously-skip-permissions] <prompt>` in the folder, with the instance's Claude
// folder and the tool's proxy environment.
core::Command ask_project_command(const startup::AppState& state, const std::string& path, const std::string& prompt,
                                  bool skip_permissions = false);
// Runs it and makes the answer; limit_secs is how the limit is named in the time-out text.
ToolOutcome run_ask_project(core::Command cmd, std::chrono::milliseconds limit, std::uint64_t limit_secs,
                            std::shared_ptr<const core::CancelSignal> abandoned);

}  // namespace tarnlex::mcp_host
