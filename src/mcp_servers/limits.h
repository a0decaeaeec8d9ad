#pragma once
// Every time-out of the MCP server lists.
#include <chrono>

namespace tarnlex::mcp_servers::limits {

// One `grok mcp` run here, as on a host: a hung CLI must not hold a worker; at the limit its
// process group is killed and reaped.
inline constexpr std::chrono::milliseconds kGrokCliTimeout{20'000};

}  // namespace tarnlex::mcp_servers::limits
