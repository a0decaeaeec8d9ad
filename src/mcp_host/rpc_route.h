#pragma once
// POST /mcp-rpc: one tool call per request from the stdio bridge and the self-check. The body
// is decoded before the token is looked at; tool failures travel with status 200.
#include <expected>
#include <functional>

#include "http/server.h"
#include "mcp_host/auth.h"
#include "mcp_host/tool_frame.h"

namespace tarnlex::mcp_host {

// The call record of a body: an object {tool, args?, source?, caller_session_id?} or the array
// [tool, args?, source?, caller_session_id?]. Refusals, with a plain-text reason: 415 for a
// content type that is not JSON, 400 for text that is not JSON (or nests deeper than
// limits::kMaxJsonDepth), 422 for JSON that does not fit (no `tool`, a wrong type, a repeated key).
std::expected<RpcReq, http::ServerReply> decode_rpc_request(const http::ServerRequest& request);

// Decodes, resolves the caller, runs the call through host_call and answers the envelope (with
// "instance_id" on success) through `send`, once the tool has finished. It blocks (it runs on
// the blocking pool) except while a tool waits on the page.
void rpc_call_handler(const RouteState& route, const http::ServerRequest& request,
                      std::move_only_function<void(http::ServerReply)> send);

}  // namespace tarnlex::mcp_host
