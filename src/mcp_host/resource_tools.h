#pragma once
// The "tarnlex://" resources: the list of readable documents (dashboard, recent projects, live
// sessions, snippets) and the reader that renders one as Markdown. What lists sessions is
// withheld from a token whose scope lacks this machine.
#include "mcp_host/tool_dispatch.h"

namespace tarnlex::mcp_host {

// `__read_tarnlex_resource`: {uri, mimeType, text}.
ToolOutcome read_resource_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope);
// `__list_tarnlex_resources`: {resources: [{uri, name, description, mimeType}]}; never fails.
ToolOutcome list_resources_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope);

}  // namespace tarnlex::mcp_host
