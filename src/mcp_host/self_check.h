#pragma once
// The endpoint's one-shot self-check (`mcp_probe`): the listener, the token gate, both routes
// over the loopback and the endpoint file, who called lately and the files other instances
// left; a drifted endpoint file is written again. Never a token in the report.
#include <nlohmann/json.hpp>

#include "mcp_host/endpoint_state.h"

namespace tarnlex::startup {
struct AppState;
}

namespace tarnlex::mcp_host {

// McpSelfCheck, keys in their order. Blocks for the loopback requests (5 s each at most).
nlohmann::ordered_json run_self_check(const startup::AppState& state, EndpointSlots& slots);

}  // namespace tarnlex::mcp_host
