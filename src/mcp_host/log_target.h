#pragma once
// The log target of every line the MCP host writes.
#include <string_view>

namespace tarnlex::mcp_host {

inline constexpr std::string_view kLogTarget = "tarnlex_lib::services::mcp_host";

}  // namespace tarnlex::mcp_host
