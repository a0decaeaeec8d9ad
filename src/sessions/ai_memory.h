#pragma once
// AI memory generation: an agent tool, run headless in a read-only mode on a private copy of a
// session's transcript, writes the text of a project memory. The text so far goes out after each
// output line; nothing is stored (saving it is the caller's save_memory).
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/child_process.h"
#include "core/long_lived_child.h"
#include "core/error.h"

namespace tarnlex::sessions {

// "{path}" is the private copy of the transcript.
std::string ai_memory_prompt(const std::string& copy_path);

// How a tool's output becomes the summary: every line as text, or stream-json style events.
enum class AgentOutput { Plain, Events };

struct AgentRun {
    core::Command command;
    AgentOutput output = AgentOutput::Events;
};

// The tool's command line: an argument vector with the prompt as one argument, in the tool's
// read-only or plan mode, never with a permission bypass. None for a tool without such a mode
// (Grok, CodeBuddy): the transcript is outside input, so only a tool held to reading may see it.
std::optional<AgentRun> ai_memory_command(const std::string& provider_id, const std::string& prompt);

// How an "assistant" event's text joins the answer: added to it, or replacing it (a commit
// message wants the last whole answer, not every draft).
enum class AssistantText { Append, Replace };

// The text an agent's output lines add up to.
class SummaryAccumulator {
public:
    explicit SummaryAccumulator(AgentOutput output, AssistantText assistant = AssistantText::Append)
        : output_(output), assistant_(assistant) {}
    // One line of standard output (without its line end); blank lines are skipped.
    // True when the line was taken (the text may still be unchanged).
    bool feed(std::string_view line);
    const std::string& text() const { return text_; }

private:
    AgentOutput output_;
    AssistantText assistant_;
    std::string text_;
};

// One headless run of an agent tool: standard output read line by line into the answer (on_chunk
// gets the whole answer after each line that leaves it non-empty), standard error collected,
// the child's group killed when it outlives limit or when the command's cancel signal is set
// (then it does not start at all if the signal came first).
struct AgentRunOutcome {
    std::optional<core::ExitStatus> status;  // none: killed at the limit or stopped
    bool stopped = false;                    // the command's cancel signal ended it
    std::string text;
    std::string stderr_text;
};
struct AgentRunError {
    bool spawn_failed = false;  // else the pipes could not be made
    std::string reason;
};
std::expected<AgentRunOutcome, AgentRunError> run_agent(const AgentRun& run, AssistantText assistant,
                                                        std::chrono::milliseconds limit,
                                                        const std::function<void(const std::string&)>& on_chunk);

struct AiMemoryRequest {
    std::string claude_session_id;
    std::string project_path;
    std::optional<std::string> provider_id;  // "claude-code" when absent
};

struct AiMemoryContext {
    std::filesystem::path claude_config_dir;
    // The network-proxy variables for the tool's child (tool id in, variables out).
    std::function<core::EnvMap(const std::string& tool_id)> proxy_env;
    // Called with the whole text so far after each output line that leaves it non-empty.
    std::function<void(const std::string& text)> on_chunk;
};

// Finds the transcript, copies it, runs the tool and answers the trimmed summary.
Result<std::string> generate_ai_memory(const AiMemoryContext& ctx, const AiMemoryRequest& request);

}  // namespace tarnlex::sessions
