#pragma once
// MCP host and client integration: how the application's own MCP endpoint appears in each agent
// tool's configuration. So far the entry's name; the dialects in mcp_servers/ write the entries.
#include <string>
#include <string_view>

namespace tarnlex::mcp_host {

// "tarnlex-dev" when the application identifier ends with ".dev", else "tarnlex".
std::string entry_name(std::string_view identifier);
std::string entry_name();

}  // namespace tarnlex::mcp_host
