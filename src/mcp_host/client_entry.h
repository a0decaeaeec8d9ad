#pragma once
// MCP host and client integration. This folder owns the local MCP endpoint (endpoint_task.h) with
// its tokens, audit and tool frame, and never lets a token reach a log line, a reply or a file
// another user can read. This header: the name of the application's own entry in each agent
// tool's configuration; the dialects in mcp_servers/ write the entries.
#include <string>
#include <string_view>

namespace tarnlex::mcp_host {

// "tarnlex-dev" when the application identifier ends with ".dev", else "tarnlex".
std::string entry_name(std::string_view identifier);
std::string entry_name();

}  // namespace tarnlex::mcp_host
