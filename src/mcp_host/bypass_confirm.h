#pragma once
// An agent that starts another agent with its approvals switched off asks the user first: the
// page shows a dialog in the window (event "mcp:confirm-agent-bypass") and answers with the
// command answer_agent_bypass. Nothing starts before the answer; no answer in time, no window, or
// a caller gone away all count as "no". The setting "mcp.confirmAgentBypass" = "false" turns the
// question off.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel_signal.h"
#include "mcp_host/tool_frame.h"

namespace tarnlex::startup {
struct AppState;
}

namespace tarnlex::mcp_host {

inline constexpr std::string_view kConfirmBypassEvent = "mcp:confirm-agent-bypass";
inline constexpr std::string_view kConfirmBypassSetting = "mcp.confirmAgentBypass";

// Whether the command line turns an agent's approvals off: a permission-skipping, sandbox-
// bypassing or always-approve switch of any of the agent tools we start.
bool carries_bypass(std::string_view cli_args);

// What the dialog shows.
struct BypassRequest {
    std::string tool;      // "start_agent_session" or "ask_project"
    std::string provider;  // the agent tool that would start
    std::string project_path;
    std::string cli_args;  // the switches as they would be passed
    std::optional<std::string> prompt;
    std::optional<std::string> caller_session_id;
};

// Asks the user and waits for the answer; none when the start may go on, else the refusal.
std::optional<ToolFailure> confirm_bypass(const startup::AppState& state, const BypassRequest& request,
                                          const std::shared_ptr<const core::CancelSignal>& abandoned);

// The page's answer to the question with this id; false when no such question waits.
bool answer_bypass(std::string_view id, bool allow);

}  // namespace tarnlex::mcp_host
