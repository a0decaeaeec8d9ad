#pragma once
// The answers of the reads agents call most (text_tools), kept with their JSON string for the
// line that carries them: a call's answer is made again only when something it reads may have
// changed (database/kept_texts.h). Keyed by the tool, its arguments, the caller's session and its
// token's scope, and for a tool that reads it, the local date. The token check, the scope gates and
// the audit stay the caller's, at every call.
#include <expected>
#include <memory>

#include "database/kept_texts.h"
#include "mcp_host/tool_frame.h"

namespace tarnlex::startup {
struct AppState;
}

namespace tarnlex::mcp_host {

// A text tool's answer as its text and JSON string, or why not.
using ToolAnswer = std::expected<std::shared_ptr<const database::KeptText>, ToolFailure>;

// The answer of a text tool (or, for any other tool, its text made as tool_text_dispatch makes
// it), given again when it is kept and still good. Inside a SharedRead of the state's database,
// before the call's first read of the tool's own: otherwise nothing is kept.
ToolAnswer kept_answer(const startup::AppState& state, const RpcReq& call, const TokenScope& scope);

}  // namespace tarnlex::mcp_host
