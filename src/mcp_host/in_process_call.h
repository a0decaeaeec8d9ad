#pragma once
// A host call awaited by an MCP session served inside the application (/mcp, a handed stdio): the
// work runs on the blocking pool and the session resumes on its own executor with the envelope.
#include <boost/asio/awaitable.hpp>
#include <functional>

#include "mcp_host/tool_frame.h"
#include "mcp_server/bridge.h"

namespace tarnlex::mcp_host {

using EnvelopeDone = std::move_only_function<void(mcp_server::BridgeOutcome)>;
// Runs on the blocking pool and answers `done` once, perhaps later from another thread.
using InProcessRun = std::function<void(RpcReq call, EnvelopeDone done)>;

// A cancellation of the awaiting request (its client went away) abandons the call
// (RpcReq::abandoned).
boost::asio::awaitable<mcp_server::BridgeOutcome> call_on_blocking_pool(const InProcessRun& run, RpcReq call);

}  // namespace tarnlex::mcp_host
