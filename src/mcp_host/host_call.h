#pragma once
// The single entry through which a channel runs a tool: the embedded browser's tab gate, its
// activity notice and failure record around the dispatch, and one audit row per call, refused
// or run (audit_log.h).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "mcp_host/kept_answers.h"
#include "mcp_host/tool_dispatch.h"
#include "mcp_host/tool_frame.h"

namespace tarnlex::startup {
struct AppState;
}

namespace tarnlex::mcp_host {

// Who may drive an embedded-browser tab.
struct TabOwnership {
    std::optional<std::string> owner;  // the owning session; none: anyone
    std::set<std::string> shared_with;
    bool shared_with_all = false;
};

// Visible without an owner, when shared with all, to its owner and to the sessions it is
// shared with; a call that names no session sees only the first two.
bool tab_visible_to(const TabOwnership& tab, const std::optional<std::string>& caller_session_id);

struct BrowserToolFailure {
    std::string tool;
    std::optional<std::string> label;
    std::string kind;
    std::string message;
};

// What the host call needs of the embedded browser, which installs it when it starts. Until
// then no tab has an owner, and there is no activity to show nor failure to keep.
class BrowserSide {
public:
    virtual ~BrowserSide() = default;
    // The tab's ownership; none when it has no entry or the registry cannot be read.
    virtual std::optional<TabOwnership> tab_ownership(std::string_view label) = 0;
    // Tells the page an agent acts on the tab (`browser://ai-activity`).
    virtual void ai_activity(std::string_view label, std::string_view tool) = 0;
    // Keeps the failure in the ring of recent browser tool failures.
    virtual void record_tool_failure(BrowserToolFailure failure) = 0;
};

void set_browser_side(std::shared_ptr<BrowserSide> side);

// Runs one call for a channel and audits it under audit_source. Never fails by itself. The
// outcome goes to `done` once the tool has finished (a tool that waits on the page finishes
// later, from another thread, holding none meanwhile); the audit row is written first.
void host_call_async(const startup::AppState& state, RpcReq call, const TokenScope& scope, std::string_view audit_source,
                     ToolDone done);
// The same at once on this thread, for a tool that runs_at_once and finds the database locks it
// needs free: its outcome, audited (the row queued for the audit's writer, which this thread never
// waits for). None when it would have waited for a lock: then nothing happened (those tools only
// read, and no row was queued), and the call goes to host_call_async on the blocking pool.
std::optional<ToolOutcome> host_call_at_once(const startup::AppState& state, const RpcReq& call, const TokenScope& scope,
                                             std::string_view audit_source);
// The same with the data as its text and JSON string (kept_answer: given again while still good).
std::optional<ToolAnswer> host_text_at_once(const startup::AppState& state, const RpcReq& call, const TokenScope& scope,
                                          std::string_view audit_source);
// The same, waiting for the outcome.
ToolOutcome host_call(const startup::AppState& state, const RpcReq& call, const TokenScope& scope,
                      std::string_view audit_source);

}  // namespace tarnlex::mcp_host
