#pragma once
// What the endpoint's routes ask of every request before its token: that it comes from a program
// of this machine, not from a web page the person has open.
#include <optional>

#include "http/server.h"

namespace tarnlex::mcp_host {

// The refusal of a request a browser made or a name of another site led here: any Origin header
// (MCP clients and the bridge send none; browsers always do on these calls), or a Host that is not
// a loopback name (a site that resolves its own name to 127.0.0.1 sends its own name). None for a
// request of a local program.
std::optional<http::ServerReply> refuse_foreign_request(const http::ServerRequest& request);

}  // namespace tarnlex::mcp_host
