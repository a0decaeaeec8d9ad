#pragma once
// The snippet, statistics, API profile and memory tools: compact views of the application's
// own stores, and three writes (a new snippet, a new memory, the active Claude Code profile)
// refused to a token whose scope lacks this machine. No key material leaves here.
#include "mcp_host/tool_dispatch.h"

namespace tarnlex::mcp_host {

// Written as their text (text_tools): list_snippets, dashboard_summary, list_api_profiles.
ToolText list_snippets_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope);
ToolOutcome get_snippet_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope);
ToolOutcome save_snippet_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope);
ToolOutcome token_stats_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope);
ToolText dashboard_summary_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope);
ToolText list_api_profiles_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope);
ToolOutcome switch_api_profile_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope);
ToolOutcome list_memories_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope);
ToolOutcome add_memory_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope);

// Told to the page when an agent saved a snippet.
inline constexpr std::string_view kSnippetsChangedEvent = "snippets:changed";

// The refusal of a write to this machine's data for a token scoped elsewhere.
inline constexpr std::string_view kLocalWriteOutOfScope = "当前 token 的作用域不含本机（local），不能改动本机数据";

}  // namespace tarnlex::mcp_host
