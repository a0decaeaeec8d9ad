#pragma once
// POST /mcp-rpc: one tool call per request from the stdio bridge and the self-check. The body
// is decoded before the token is looked at; tool failures travel with status 200.
#include <expected>
#include <functional>
#include <optional>

#include "http/server.h"
#include "mcp_host/auth.h"
#include "mcp_host/kept_answers.h"
#include "mcp_host/tool_frame.h"

namespace tarnlex::mcp_host {

// The call record of a body: an object {tool, args?, source?, caller_session_id?} or the array
// [tool, args?, source?, caller_session_id?]. Refusals, with a plain-text reason: 415 for a
// content type that is not JSON, 400 for text that is not JSON (or nests deeper than
// limits::kMaxJsonDepth), 422 for JSON that does not fit (no `tool`, a wrong type, a repeated key).
std::expected<RpcReq, http::ServerReply> decode_rpc_request(const http::ServerRequest& request);

// The route's answer to a call: the envelope, with "instance_id" on success.
nlohmann::json rpc_envelope(const nlohmann::json& instance, ToolOutcome outcome);

// Resolves the caller of a decoded call, runs it through host_call and answers the envelope
// (with "instance_id" on success) through `send`, once the tool has finished. It blocks (it runs
// on the blocking pool) except while a tool waits on the page.
void run_rpc_call(const RouteState& route, const http::ServerRequest& request, RpcReq call,
                  std::move_only_function<void(http::ServerReply)> send);
// The same for a body not decoded yet: its refusal, or its call run.
void rpc_call_handler(const RouteState& route, const http::ServerRequest& request,
                      std::move_only_function<void(http::ServerReply)> send);

// A call that runs at once (host_call_at_once) for a caller known at once (rpc_caller_at_once),
// answered on this thread: the token's lookup and the tool's reads in one read transaction of the
// database, so in one snapshot taken as the call begins; the token's last use stamped. None when
// it must go the blocking way, and then nothing happened.
std::optional<ToolOutcome> call_at_once(const RouteState& route, const std::optional<std::string>& token, const RpcReq& call);
// The same with the data as its text and JSON string (host_text_at_once); token_hash as for
// rpc_caller_at_once.
std::optional<ToolAnswer> call_text_at_once(const RouteState& route, const std::optional<std::string>& token, const RpcReq& call,
                                          const std::string* token_hash = nullptr);

// The same answer without blocking, for a decoded call that runs at once (host_call_at_once) from
// a caller known at once (rpc_caller_at_once); none when it must go to run_rpc_call on the
// blocking pool, and then nothing happened.
std::optional<http::ServerReply> rpc_call_at_once(const RouteState& route, const http::ServerRequest& request, const RpcReq& call);

}  // namespace tarnlex::mcp_host
