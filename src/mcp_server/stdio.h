#pragma once
// The stdio transport: newline-delimited JSON-RPC, one session, answers written as each request
// completes (so slow calls do not hold quick ones back).
#include <memory>
#include <string_view>

#include "mcp_server/server.h"

namespace tarnlex::mcp_server {

// Serves the lines read from `in` until it ends and every request read has been answered, each
// answer a line on `out`. Reading, the calls and the answers share the calling thread. What the
// application read of a stdio it gives back comes first: `resumed`, then the drop of a line too
// large if it was `dropping` one.
void serve_stdio(std::shared_ptr<const McpServer> server, int in, int out, std::string_view resumed = {}, bool dropping = false);
// Writes all of `text` to `out`, blocking; what a reader that went away does not take is dropped.
void write_all(int out, std::string_view text);
// The answer to a line past limits::kMaxLineBytes.
nlohmann::json line_too_large_reply();

}  // namespace tarnlex::mcp_server
