#pragma once
// The stdio transport: newline-delimited JSON-RPC, one session, answers written as each request
// completes (so slow calls do not hold quick ones back).
#include <iosfwd>
#include <memory>

#include "mcp_server/server.h"

namespace tarnlex::mcp_server {

// Serves until the input ends and every request read has been answered.
void serve_stdio(std::shared_ptr<const McpServer> server, std::istream& in, std::ostream& out);

}  // namespace tarnlex::mcp_server
