#pragma once
// The agent orchestration tools: start agent sessions in new tabs of the page, queue prompts
// to them, press keys in their terminals, report their state from the page's runtime picture,
// and register watchers that wake the orchestrating session. The page owns tabs, queues and
// watchers; these tools validate, ask it by events and say truthfully what is known.
#include <cstddef>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp_host/tool_frame.h"

namespace tarnlex::startup {
struct AppState;
}

namespace tarnlex::mcp_host {

inline constexpr std::string_view kCreateAgentSessionEvent = "workspace:create-agent-session";
inline constexpr std::string_view kOpenSessionInMainEvent = "workspace:open-session-in-main";
inline constexpr std::string_view kEnqueueToSessionEvent = "workspace:enqueue-to-session";
inline constexpr std::string_view kControlSessionEvent = "workspace:control-session";
inline constexpr std::string_view kWatchSessionsEvent = "workspace:watch-sessions";

// Whether a session's tab is open, by the page's latest picture.
enum class TabOpen { open, not_open, no_picture_yet };
TabOpen session_tab_open(const std::string& session_id);
// The ids, in order, whose session is open, not replying, with nothing queued, and has
// finished a turn: a watcher on them would never fire. Empty without a picture.
std::vector<std::string> already_idle_ids(const std::vector<std::string>& ids);

// Which session started which, for the life of the process (at most limits::kSessionParentLinks).
class SessionParents {
public:
    // False when the record is full (an existing child is still re-linked).
    bool record(const std::string& child, const std::string& parent);
    std::map<std::string, std::string> copy() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> parents_;
};
SessionParents& session_parents();

ToolOutcome start_agent_session_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope);
ToolOutcome send_to_session_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope);
ToolOutcome control_session_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope);
ToolOutcome get_session_status_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope);
ToolOutcome watch_session_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope);

}  // namespace tarnlex::mcp_host
