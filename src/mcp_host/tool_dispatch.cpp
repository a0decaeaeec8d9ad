/*
 * Finds the function for a tool's name and runs it, giving its outcome as a document, as text or
 * through a callback. The tables are built on first use and then stay unchanged. The callback way
 * runs waiting tools from their own table and passes the rest to tool_dispatch; tool_dispatch
 * sends a waiting tool the other way and blocks until it is answered. A text tool has one arm for
 * both forms: the document is its text parsed again.
 */
#include "mcp_host/tool_dispatch.h"

#include <algorithm>

#include <fmt/format.h>
#include <future>

#include "core/json_utils.h"
#include "mcp_host/ask_project.h"
#include "mcp_host/knowledge_tools.h"
#include "mcp_host/project_tools.h"
#include "mcp_host/resource_tools.h"
#include "mcp_host/agent_tools.h"
#include "mcp_host/browser_tools.h"
#include "mcp_host/session_tools.h"
#include "mcp_host/task_tools.h"
#include "startup/app_state.h"

namespace tarnlex::mcp_host {
namespace {

// The arms of one kind among an area's arms of both.
template <class Arm>
std::map<std::string_view, Arm> arms_of_kind(const std::map<std::string_view, AnyToolArm>& arms) {
    // Copies the arms, since the area's table is const. An arm of the other kind is passed over,
    // so two calls with the two kinds split a table without overlap.
    std::map<std::string_view, Arm> out;
    for (const auto& [name, arm] : arms)
        if (const auto* one = std::get_if<Arm>(&arm)) out.emplace(name, *one);
    return out;
}

// A text tool's document: its text read back.
ToolArm document_of(TextToolArm arm) {
    // The returned function owns the arm and so does not depend on the table it was taken from.
    return [arm = std::move(arm)](const startup::AppState& state, const RpcReq& call, const TokenScope& scope) -> ToolOutcome {
        auto text = arm(state, call, scope);
        // A failure passes through unchanged; there is no text to parse.
        if (!text) return std::unexpected(std::move(text.error()));
        return core::parse_json(*text);
    };
}

}  // namespace

const std::map<std::string_view, ToolArm>& tool_arms() {
    // The tools' areas add their arms here, one line each, as they are built.
    static const std::map<std::string_view, ToolArm> arms = [] {
    std::map<std::string_view, ToolArm> table = {
        {"get_session", get_session_tool},
        {"search_sessions", search_sessions_tool},
        {"open_session", open_session_tool},
        {"read_session_transcript", read_session_transcript_tool},
        {"resolve_session_ref", resolve_session_ref_tool},
        {"get_snippet", get_snippet_tool},
        {"save_snippet", save_snippet_tool},
        {"token_stats", token_stats_tool},
        {"switch_api_profile", switch_api_profile_tool},
        {"list_memories", list_memories_tool},
        {"add_memory", add_memory_tool},
        {"inspect_project", inspect_project_tool},
        {"match_project_skills", match_project_skills_tool},
        {"read_project_skill", read_project_skill_tool},
        {"list_project_dir", list_project_dir_tool},
        {"read_project_file", read_project_file_tool},
        {"write_project_file", write_project_file_tool},
        {"edit_project_file", edit_project_file_tool},
        {"recall_project_experience", recall_project_experience_tool},
        {"ask_project", ask_project_tool},
        {"__read_tarnlex_resource", read_resource_tool},
        {"__list_tarnlex_resources", list_resources_tool},
        {"list_project_tasks", list_project_tasks_tool},
        {"scan_project_tasks", scan_project_tasks_tool},
        {"start_agent_session", start_agent_session_tool},
        {"send_to_session", send_to_session_tool},
        {"control_session", control_session_tool},
        {"get_session_status", get_session_status_tool},
        {"watch_session", watch_session_tool},
    };
    // `merge` and `emplace` both keep an entry that is already there: on a name clash the list
    // above wins over the browser's arms, and those over the text tools, without an error.
    table.merge(arms_of_kind<ToolArm>(browser_tool_arms()));
    // text_tools() builds its own table when called, so it does not matter which of the two tables
    // is asked for first.
    for (const auto& [name, tool] : text_tools()) table.emplace(name, document_of(tool.arm));
    return table;
    }();
    return arms;
}

const std::map<std::string_view, TextTool>& text_tools() {
    static const std::map<std::string_view, TextTool> tools = {
        {"list_sessions", {list_sessions_tool}},
        {"recent_projects", {recent_projects_tool}},
        {"list_snippets", {list_snippets_tool}},
        // Today's, this week's and this month's sessions and the streak count from the local date.
        {"dashboard_summary", {dashboard_summary_tool, true}},
        {"list_api_profiles", {list_api_profiles_tool}},
    };
    return tools;
}

const std::map<std::string_view, AsyncToolArm>& async_tool_arms() {
    static const std::map<std::string_view, AsyncToolArm> arms = [] {
        std::map<std::string_view, AsyncToolArm> table = {
            {"resolve_and_start_task", resolve_and_start_task_tool},
        };
        // Takes the browser's waiting arms; its plain ones go into tool_arms.
        table.merge(arms_of_kind<AsyncToolArm>(browser_tool_arms()));
        return table;
    }();
    return arms;
}

// A name that is not listed gives false, so a new tool counts as one that may wait until it is
// added here.
bool runs_at_once(std::string_view tool) {
    static constexpr std::string_view kAtOnce[] = {"ping",          "recent_projects", "list_sessions",     "get_session",
                                                   "list_snippets", "get_snippet",     "list_api_profiles", "list_memories",
                                                   "dashboard_summary", "__list_tarnlex_resources"};
    return std::ranges::find(kAtOnce, tool) != std::end(kAtOnce);
}

nlohmann::json instance_id_json(const startup::AppState& state) {
    return state.instance.named ? nlohmann::json(state.instance.number) : nlohmann::json(nullptr);
}

nlohmann::json ping_data(const startup::AppState& state, const TokenScope& scope) {
    nlohmann::json scope_json = "full";
    // An empty scope is still a limit: it is reported as an empty list, not as "full".
    if (scope) scope_json = {{"limited_to", std::vector<std::string>(scope->begin(), scope->end())}};
    return {{"pong", true}, {"scope", std::move(scope_json)}, {"instance_id", instance_id_json(state)}};
}

ToolOutcome tool_dispatch(const startup::AppState& state, const RpcReq& call, const TokenScope& scope) {
    // Answered before the lookup, as `ping` has no entry in the list of arms.
    if (call.tool == "ping") return ping_data(state, scope);
    const auto& arms = tool_arms();
    auto it = arms.find(call.tool);
    if (it != arms.end()) return it->second(state, call, scope);
    // Cannot loop: tool_dispatch_async finds the name in this same table and does not call back
    // here.
    if (async_tool_arms().contains(call.tool)) {
        // A waiting tool called where nothing can wait for it: wait here.
        std::promise<ToolOutcome> outcome;
        auto answered = outcome.get_future();
        // Capturing the local promise by reference works because this function does not return
        // before the outcome is set. It relies on `done` being called exactly once: a second call
        // would throw, and without one the wait would not end.
        tool_dispatch_async(state, call, scope, [&outcome](ToolOutcome o) { outcome.set_value(std::move(o)); });
        return answered.get();
    }
    return tool_failure(kind::kNotFound, fmt::format("未知工具 {}", call.tool));
}

ToolText tool_text_dispatch(const startup::AppState& state, const RpcReq& call, const TokenScope& scope) {
    const auto& tools = text_tools();
    // The tool's own text is passed on as it is, which spares parsing it and writing it out again.
    if (auto it = tools.find(call.tool); it != tools.end()) return it->second.arm(state, call, scope);
    auto outcome = tool_dispatch(state, call, scope);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return core::dump_json(*outcome, 2, core::JsonText::utf8_replaced);
}

void tool_dispatch_async(const startup::AppState& state, const RpcReq& call, const TokenScope& scope, ToolDone done) {
    const auto& arms = async_tool_arms();
    // `done` is moved away only when an arm is found, so it is still usable below.
    if (auto it = arms.find(call.tool); it != arms.end()) return it->second(state, call, scope, std::move(done));
    // A tool that does not wait runs to its end on this thread, and `done` is called before this
    // returns.
    done(tool_dispatch(state, call, scope));
}

}  // namespace tarnlex::mcp_host
