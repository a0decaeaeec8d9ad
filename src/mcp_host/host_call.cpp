#include "mcp_host/host_call.h"

#include <fmt/format.h>
#include <mutex>

#include "core/log.h"
#include "mcp_host/audit_log.h"
#include "mcp_host/log_target.h"
#include "mcp_host/tool_dispatch.h"
#include "startup/app_state.h"

namespace tarnlex::mcp_host {
namespace {

std::mutex g_browser_side_mutex;
std::shared_ptr<BrowserSide> g_browser_side;

std::shared_ptr<BrowserSide> browser_side() {
    std::lock_guard lock(g_browser_side_mutex);
    return g_browser_side;
}

// Browser tools that act on a tab, as opposed to opening, listing or sharing tabs.
bool tab_gated(std::string_view tool) {
    return tool.starts_with("browser_") && tool != "browser_open" && tool != "browser_list_windows" &&
           tool != "browser_share";
}

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

ToolOutcome dispatch_guarded(const startup::AppState& state, const RpcReq& call, const TokenScope& scope) {
    try {
        return tool_dispatch(state, call, scope);
    } catch (const std::exception& e) {
        // A tool that throws is a fault of ours; the agent still gets an answer and the audit a row.
        core::log::error(kLogTarget, "MCP 工具 {} 异常: {}", call.tool, e.what());
        return tool_failure(kind::kError, fmt::format("工具 {} 执行失败: {}", call.tool, e.what()));
    }
}

}  // namespace

bool tab_visible_to(const TabOwnership& tab, const std::optional<std::string>& caller_session_id) {
    if (!tab.owner || tab.shared_with_all) return true;
    if (!caller_session_id) return false;
    return *tab.owner == *caller_session_id || tab.shared_with.contains(*caller_session_id);
}

void set_browser_side(std::shared_ptr<BrowserSide> side) {
    std::lock_guard lock(g_browser_side_mutex);
    g_browser_side = std::move(side);
}

ToolOutcome host_call(const startup::AppState& state, const RpcReq& call, const TokenScope& scope,
                      std::string_view audit_source) {
    const auto start = std::chrono::steady_clock::now();
    const auto browser = browser_side();
    std::optional<std::string> label;
    if (const auto* value = arg_of(call.args, "label"); value && value->is_string()) label = value->get<std::string>();

    std::optional<ToolOutcome> refused;
    if (browser && label && tab_gated(call.tool)) {
        if (auto tab = browser->tab_ownership(*label); tab && !tab_visible_to(*tab, call.caller_session_id)) {
            refused = std::unexpected(split_error_kind(fmt::format(
                "[denied] 面板 {} 属于其他会话且未共享给当前会话——默认不跨会话共用内置浏览器；如需共用，请让面板归属会话调 "
                "browser_share(label, 目标会话id 或 \"all\")",
                *label)));
        } else {
            browser->ai_activity(*label, call.tool);
        }
    }

    ToolOutcome outcome = refused ? std::move(*refused) : dispatch_guarded(state, call, scope);
    if (!refused && !outcome && browser && call.tool.starts_with("browser_"))
        browser->record_tool_failure(
            {call.tool, label, std::string(outcome.error().kind), outcome.error().message});

    const auto duration = elapsed_ms(start);
    if (outcome) audit_insert(state.db, audit_source, call.tool, call.args, "ok", std::nullopt, duration);
    else audit_insert(state.db, audit_source, call.tool, call.args, outcome.error().kind, outcome.error().message, duration);
    return outcome;
}

}  // namespace tarnlex::mcp_host
