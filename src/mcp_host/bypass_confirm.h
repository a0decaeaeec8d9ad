#pragma once
// An agent that starts another agent with anything but the plain switches that keep its
// approvals asks the user first: the page shows a dialog in the window (event
// "mcp:confirm-agent-bypass") and answers with the command answer_agent_bypass. Nothing starts
// before the answer; no answer in time, no window, or a caller gone away all count as "no".
// The setting "mcp.confirmAgentBypass" = "false" turns the question off.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel_signal.h"
#include "mcp_host/tool_frame.h"

namespace tarnlex::startup {
struct AppState;
}

namespace tarnlex::mcp_host {

inline constexpr std::string_view kConfirmBypassEvent = "mcp:confirm-agent-bypass";
inline constexpr std::string_view kConfirmBypassSetting = "mcp.confirmAgentBypass";

// The switches a caller gave as one text, split once, on ASCII blanks, into the words the
// program receives; the page starts the program with these words as they are.
std::vector<std::string> launch_words(std::string_view cli_args);

// Whether starting the agent tool with these words needs the user's yes: every word that is not
// one of the tool's own switches known to keep its approvals (a model choice, more output), or
// such a switch's value, asks, whatever its spelling.
bool needs_bypass_question(std::string_view provider, const std::vector<std::string>& words);

// What the dialog shows.
struct BypassRequest {
    std::string tool;      // "start_agent_session" or "ask_project"
    std::string provider;  // the agent tool that would start
    std::string project_path;
    std::vector<std::string> cli_args;  // the words as they would be passed
    std::optional<std::string> prompt;
    std::optional<std::string> caller_session_id;
};

// Asks the user and waits for the answer; none when the start may go on, else the refusal.
std::optional<ToolFailure> confirm_bypass(const startup::AppState& state, const BypassRequest& request,
                                          const std::shared_ptr<const core::CancelSignal>& abandoned);

}  // namespace tarnlex::mcp_host
