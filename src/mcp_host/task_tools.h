#pragma once
// The project task tools: the stored tasks of a project with their running state, the scan's
// proposals, and the start of a task resolved from an id, a command or words ("启动后端"),
// which the page runs in a task terminal and acknowledges.
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "mcp_host/limits.h"
#include "mcp_host/tool_dispatch.h"
#include "mcp_host/tool_frame.h"
#include "project_task/store.h"

namespace tarnlex::mcp_host {

inline constexpr std::string_view kOpenTaskTerminalEvent = "workspace:open-task-terminal";

// {id, name, command, port_hint, source, category}; the category is the kind label.
nlohmann::json project_task_json(const project_task::ProjectTask& task);
// {name, command, port_hint, source, category}.
nlohmann::json task_candidate_json(const project_task::TaskCandidate& candidate);
// A failure of the task services: "notfound" when its text says a thing is missing, else "error".
ToolFailure classify_task_error(const AppError& error);

// The kind an intent asks for ("mobile", "backend", "frontend", "desktop"), none without one.
std::optional<std::string> intent_category(std::string_view intent);
// The intent lower-cased without its filler words ("启动", "run", "一下", ...), blanks collapsed.
std::string normalize_intent(std::string_view intent);
// How likely a command is the one that keeps a thing running: 100 dev server or watcher, -100
// one-shot (build, test, ...), 50 another run or start, else 0.
int task_start_score(std::string_view name, std::string_view command, const std::optional<std::string>& source);

// Asks the page to run the task and waits up to `wait` for its report, holding no thread; the
// outcome ("started", "pending", or "created_pending" when no page listens) goes to `done`. The
// wait ends early, answered "pending" as if it ran out, when the caller goes away (`abandoned`,
// which may be null) or the application exits.
void start_project_task(const project_task::ProjectTask& task, bool created, std::shared_ptr<const core::CancelSignal> abandoned,
                        ToolDone done, std::chrono::milliseconds wait = limits::kTaskStartAckWait);

// The application exits: every start still waiting for the page is answered "pending" before
// this returns, and a later one answers "created_pending" at once, asking the page nothing.
void end_task_starts();

ToolOutcome list_project_tasks_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope);
ToolOutcome scan_project_tasks_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope);
// resolve_and_start_task, its start waiting up to `wait` for the page's report.
void resolve_and_start_task(const startup::AppState& state, const RpcReq& call, const TokenScope& scope, ToolDone done,
                            std::chrono::milliseconds wait);
void resolve_and_start_task_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope, ToolDone done);

}  // namespace tarnlex::mcp_host
