#pragma once
// The one place an MCP tool runs: the exact-name table of tool arms and the built-in `ping`.
// The audit and the reply envelope are the channels' work, not this one's.
#include <functional>
#include <map>
#include <string_view>
#include <variant>

#include "mcp_host/tool_frame.h"

namespace tarnlex::startup {
struct AppState;
}

namespace tarnlex::mcp_host {

// One tool: reads its arguments, may block (it runs on the blocking pool), ends in one outcome.
using ToolArm = std::function<ToolOutcome(const startup::AppState& state, const RpcReq& call, const TokenScope& scope)>;

// How a tool that finishes later hands over its outcome: exactly once, from any thread.
using ToolDone = std::move_only_function<void(ToolOutcome)>;
// A tool that waits on the page: it reads its arguments on the blocking pool, then returns
// and finishes through `done` when the page answers or its wait ends, holding no thread
// meanwhile. It copies from the call what it keeps.
using AsyncToolArm =
    std::function<void(const startup::AppState& state, const RpcReq& call, const TokenScope& scope, ToolDone done)>;

// The arm of an area that holds tools of both kinds.
using AnyToolArm = std::variant<ToolArm, AsyncToolArm>;

// A tool that writes its data's text straight from what it read, without the document.
using TextToolArm = std::function<ToolText(const startup::AppState& state, const RpcReq& call, const TokenScope& scope)>;
// Such a tool reads only the database's rows through its read connection, and the local date
// where it says so: its answer may be kept while neither changed (kept_answers.h).
struct TextTool {
    TextToolArm arm;
    bool reads_local_date = false;
};

// Every tool by its exact name. A tool whose arm is in neither table is unknown to agents.
const std::map<std::string_view, ToolArm>& tool_arms();
// The reads agents call most, written as text; their arms in tool_arms read that text back.
const std::map<std::string_view, TextTool>& text_tools();
const std::map<std::string_view, AsyncToolArm>& async_tool_arms();

// `ping`'s data: {"pong": true, "scope": "full" | {"limited_to": [...]}, "instance_id"}.
nlohmann::json ping_data(const startup::AppState& state, const TokenScope& scope);

// Selects the tool by its exact, case-sensitive name and runs it; an unknown name is the
// failure "notfound" "未知工具 <name>".
ToolOutcome tool_dispatch(const startup::AppState& state, const RpcReq& call, const TokenScope& scope);
// The same as the data's text: a text tool's own, any other's document written out.
ToolText tool_text_dispatch(const startup::AppState& state, const RpcReq& call, const TokenScope& scope);
// The same for every tool, the waiting ones included: the outcome goes to `done`, at once or
// later. Called on the blocking pool.
void tool_dispatch_async(const startup::AppState& state, const RpcReq& call, const TokenScope& scope, ToolDone done);

// The tools that read only memory or the database (no file, child or network, nothing written):
// they may run where nothing may wait, under a database::NoWaitScope (which refuses a lock held
// elsewhere).
bool runs_at_once(std::string_view tool);

// The instance number of a numbered instance, else null: how replies name the instance.
nlohmann::json instance_id_json(const startup::AppState& state);

}  // namespace tarnlex::mcp_host
