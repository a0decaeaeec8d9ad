#include "mcp_host/tool_dispatch.h"

#include <fmt/format.h>

#include "startup/app_state.h"

namespace tarnlex::mcp_host {

const std::map<std::string_view, ToolArm>& tool_arms() {
    // The tools' areas add their arms here, one line each, as they are built.
    static const std::map<std::string_view, ToolArm> arms;
    return arms;
}

nlohmann::json instance_id_json(const startup::AppState& state) {
    return state.instance.named ? nlohmann::json(state.instance.number) : nlohmann::json(nullptr);
}

nlohmann::json ping_data(const startup::AppState& state, const TokenScope& scope) {
    nlohmann::json scope_json = "full";
    if (scope) scope_json = {{"limited_to", std::vector<std::string>(scope->begin(), scope->end())}};
    return {{"pong", true}, {"scope", std::move(scope_json)}, {"instance_id", instance_id_json(state)}};
}

ToolOutcome tool_dispatch(const startup::AppState& state, const RpcReq& call, const TokenScope& scope) {
    if (call.tool == "ping") return ping_data(state, scope);
    const auto& arms = tool_arms();
    auto it = arms.find(call.tool);
    if (it == arms.end()) return tool_failure(kind::kNotFound, fmt::format("未知工具 {}", call.tool));
    return it->second(state, call, scope);
}

}  // namespace tarnlex::mcp_host
