#pragma once
// The session and transcript tools: agents list, search and read the application's sessions,
// open one in the main window, and resolve a session reference copied in another instance.
// Reads only (the open is an event to the window).
#include <optional>
#include <string>
#include <string_view>

#include "database/session_record.h"
#include "mcp_host/tool_dispatch.h"

namespace tarnlex::mcp_host {

// Written as their text (text_tools).
ToolText list_sessions_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope);
ToolOutcome get_session_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope);
ToolOutcome search_sessions_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope);
ToolText recent_projects_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope);
ToolOutcome open_session_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope);
ToolOutcome read_session_transcript_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope);
ToolOutcome resolve_session_ref_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope);

// The live session with this id; a store failure ("error"), none ("notfound" with the given
// text) and, when a scope is given, a scope without "local" ("denied").
std::expected<database::Session, ToolFailure> find_live_session(database::Database& db, const std::string& id,
                                                                const std::string& not_found,
                                                                const TokenScope* scope = nullptr);

// Some 40 bytes either side of the first hit of the lower-cased needle, widened to whole
// characters, with "…" where text was left out; none without a hit.
std::optional<std::string> hit_window(std::string_view text, std::string_view lower_needle);

}  // namespace tarnlex::mcp_host
