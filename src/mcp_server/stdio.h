#pragma once
// The stdio transport: newline-delimited JSON-RPC, one session, answers written as each request
// completes (so slow calls do not hold quick ones back).
#include <memory>

#include "mcp_server/server.h"

namespace tarnlex::mcp_server {

// Serves the lines read from `in` until it ends and every request read has been answered, each
// answer a line on `out`. Reading, the calls and the answers share the calling thread.
void serve_stdio(std::shared_ptr<const McpServer> server, int in, int out);

}  // namespace tarnlex::mcp_server
