#include "mcp_host/host_call.h"

#include <fmt/format.h>
#include <atomic>
#include <future>
#include <mutex>

#include "browser/devtools.h"
#include "core/log.h"
#include "database/database.h"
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

template <class Outcome>
void audit_outcome(std::shared_ptr<database::Database> db, std::string_view source, const RpcReq& call, const Outcome& outcome,
                   std::chrono::steady_clock::time_point start) {
    const auto duration = elapsed_ms(start);
    if (outcome) audit_insert(std::move(db), source, call.tool, call.args, "ok", std::nullopt, duration);
    else audit_insert(std::move(db), source, call.tool, call.args, outcome.error().kind, outcome.error().message, duration);
}

// A tool that throws is a fault of ours; the agent still gets an answer and the audit a row.
ToolOutcome thrown_outcome(std::string_view tool, const std::exception& e) {
    core::log::error(kLogTarget, "MCP 工具 {} 异常: {}", tool, e.what());
    return tool_failure(kind::kError, fmt::format("工具 {} 执行失败: {}", tool, e.what()));
}

// A call that runs at once, run by `dispatch` under a NoWaitScope and audited; none when it was
// refused a lock (nothing happened then).
template <class Outcome, class Dispatch>
std::optional<Outcome> at_once(const startup::AppState& state, const RpcReq& call, std::string_view audit_source, Dispatch dispatch) {
    if (!runs_at_once(call.tool)) return std::nullopt;
    const auto start = std::chrono::steady_clock::now();
    Outcome outcome;
    {
        database::NoWaitScope no_wait;
        try {
            outcome = dispatch();
        } catch (const std::exception& e) {
            outcome = std::unexpected(thrown_outcome(call.tool, e).error());
        }
        if (no_wait.refused()) return std::nullopt;
    }
    audit_outcome(state.db, audit_source, call, outcome, start);
    return outcome;
}

// What the end of a call needs: the audit's ground and the browser's failure ring.
struct CallEnd {
    std::shared_ptr<database::Database> db;
    std::shared_ptr<BrowserSide> browser;
    std::optional<std::string> label;
    std::string source;
    RpcReq call;
    std::chrono::steady_clock::time_point start;
    ToolDone done;
    std::atomic<bool> finished{false};

    void finish(ToolOutcome outcome, bool refused) {
        // A tool hands over one outcome; a second (a tool that threw after answering) is dropped.
        if (finished.exchange(true)) return;
        if (!refused && !outcome && browser && call.tool.starts_with("browser_"))
            browser->record_tool_failure({call.tool, label, std::string(outcome.error().kind), outcome.error().message});
        audit_outcome(db, source, call, outcome, start);
        done(std::move(outcome));
    }
};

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

void host_call_async(const startup::AppState& state, RpcReq call, const TokenScope& scope, std::string_view audit_source,
                     ToolDone done) {
    auto end = std::make_shared<CallEnd>();
    end->db = state.db;
    end->browser = browser_side();
    end->source = std::string(audit_source);
    end->start = std::chrono::steady_clock::now();
    end->done = std::move(done);
    if (const auto* value = arg_of(call.args, "label"); value && value->is_string()) end->label = value->get<std::string>();
    end->call = std::move(call);
    const RpcReq& req = end->call;

    // A token limited to a workspace must not reach this machine's pages, files and folders
    // through the browser.
    if (req.tool.starts_with("browser_") && scope)
        return end->finish(tool_failure(kind::kDenied, "browser_* 工具需完整作用域 token（per-install）；scoped token 不可操作内置浏览器"),
                           false);
    if (end->browser && end->label && tab_gated(req.tool)) {
        // A tab's developer tools are the person's own: their page holds the relay to the tab.
        if (end->label->starts_with(browser::kDevtoolsLabelPrefix))
            return end->finish(std::unexpected(split_error_kind(fmt::format("[denied] 面板 {} 是开发者工具页，不供 MCP 工具操作", *end->label))), true);
        if (auto tab = end->browser->tab_ownership(*end->label); tab && !tab_visible_to(*tab, req.caller_session_id)) {
            return end->finish(std::unexpected(split_error_kind(fmt::format(
                                   "[denied] 面板 {} 属于其他会话且未共享给当前会话——默认不跨会话共用内置浏览器；如需共用，请让面板归属会话调 "
                                   "browser_share(label, 目标会话id 或 \"all\")",
                                   *end->label))),
                               true);
        }
        end->browser->ai_activity(*end->label, req.tool);
    }
    try {
        tool_dispatch_async(state, req, scope, [end](ToolOutcome outcome) { end->finish(std::move(outcome), false); });
    } catch (const std::exception& e) {
        end->finish(thrown_outcome(req.tool, e), false);
    }
}

std::optional<ToolOutcome> host_call_at_once(const startup::AppState& state, const RpcReq& call, const TokenScope& scope,
                                             std::string_view audit_source) {
    return at_once<ToolOutcome>(state, call, audit_source, [&] { return tool_dispatch(state, call, scope); });
}

std::optional<ToolAnswer> host_text_at_once(const startup::AppState& state, const RpcReq& call, const TokenScope& scope,
                                            std::string_view audit_source) {
    return at_once<ToolAnswer>(state, call, audit_source, [&] { return kept_answer(state, call, scope); });
}

ToolOutcome host_call(const startup::AppState& state, const RpcReq& call, const TokenScope& scope,
                      std::string_view audit_source) {
    std::promise<ToolOutcome> outcome;
    auto answered = outcome.get_future();
    host_call_async(state, call, scope, audit_source, [&outcome](ToolOutcome o) { outcome.set_value(std::move(o)); });
    return answered.get();
}

}  // namespace tarnlex::mcp_host
