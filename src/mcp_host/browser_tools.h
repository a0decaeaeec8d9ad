#pragma once
// The browser tools: agents open, list, share and close tabs of the embedded browser and drive
// them. Every tool names its tab by label; the host call has already applied the tab gate.
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"
#include "mcp_host/limits.h"
#include "mcp_host/page_wait.h"
#include "mcp_host/tool_dispatch.h"

namespace tarnlex::mcp_host {

inline constexpr std::string_view kAiActivityEvent = "browser://ai-activity";
inline constexpr std::string_view kOpenDetachedEvent = "browser://open-detached";

// The label is an "embed-" tab with a view or an "extbrowser-" window that exists, and the
// browser is installed; else the failure naming it.
std::optional<ToolFailure> check_target_label(const std::string& label);
// The failure "error" with the fallback text until the desktop shell has installed the browser.
std::optional<ToolFailure> browser_not_ready(std::string_view fallback);
// A browser operation's answer as the tool's: its data unchanged, or its error split by kind tag.
ToolOutcome browser_outcome(Fallible<nlohmann::json> result);

// browser_open: registers a tab for the calling session, asks the page to create it and answers
// once the tab is there or `wait` is spent (the answer is the same: an agent may go on without
// it), holding no thread meanwhile.
void open_tab(const RpcReq& call, ToolDone done,
              LookPlan wait = {limits::kOpenTabLooks, limits::kOpenTabLookStep});

// Every browser tool by name: the four tab tools (browser_open finishes later) and those that
// act on a tab.
std::map<std::string_view, AnyToolArm> browser_tool_arms();
std::map<std::string_view, ToolArm> browser_page_tool_arms();

// Installs the host call's view of the browser: ownership from the tab registry, the activity
// event and the browser's failure ring.
void install_browser_side();

}  // namespace tarnlex::mcp_host
