#pragma once
// Commit messages written by an agent tool run once, headless and held to reading, over a diff:
// the diff goes to a private patch file, the answer streams out as it grows and is parsed into
// suggestions at the end.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api_config/api_profile.h"
#include "core/cancel_signal.h"
#include "core/child_env.h"
#include "core/error.h"
#include "git/commit_suggestion.h"
#include "sessions/ai_memory.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::headless {

struct CommitMessageRequest {
    std::optional<std::string> provider_id;  // absent: "claude-code"
    std::optional<std::string> profile_id;
    std::string project_path;
    std::string diff_text;
    std::optional<std::string> user_prefix;
};

struct CommitMessageContext {
    std::filesystem::path claude_config_dir;
    // The API profile of that id; none when it does not exist or cannot be read.
    std::function<std::optional<api_config::ApiProfile>(const std::string& id)> find_profile;
    // The proxy variables of the network settings (empty when they cannot be read).
    std::function<core::EnvMap()> settings_proxy_env;
    // The proxy variables a tool's children get without a profile.
    std::function<core::EnvMap(const std::string& tool_id)> tool_proxy_env;
    // The whole answer so far, after each line that leaves it non-empty.
    std::function<void(const std::string& text)> on_chunk;
    // Set to stop the run: the CLI's group is killed and the run fails with the stopped text.
    std::shared_ptr<const core::CancelSignal> cancel;
};

// The text of a run the user stopped.
inline constexpr std::string_view kCommitStoppedText = "已停止生成提交信息";

// The runs going on, by project folder, so the git view can stop the one it started.
class CommitRuns {
public:
    // One run of a project, listed while it lives; its signal goes into the run's context.
    class Run {
    public:
        Run(CommitRuns& runs, std::string project_path);
        ~Run();
        Run(const Run&) = delete;
        Run& operator=(const Run&) = delete;
        const std::shared_ptr<core::CancelSignal>& signal() const { return signal_; }

    private:
        CommitRuns& runs_;
        std::string project_path_;
        std::shared_ptr<core::CancelSignal> signal_;
    };
    // Stops every run of that project; false when none was going on.
    bool stop(const std::string& project_path);

private:
    std::mutex mu_;
    std::multimap<std::string, std::shared_ptr<core::CancelSignal>> runs_;
};

// The context over the application's database (profiles, proxy settings) and this instance's
// Claude configuration folder; on_chunk is left to the caller.
CommitMessageContext commit_context(std::shared_ptr<database::Database> db, std::filesystem::path claude_config_dir);

// The prompt: Gemini gets the diff inline (cut at the inline limit on a character boundary),
// every other tool the patch file's path to read.
std::string commit_prompt(const std::string& provider, const std::string& patch_path, const std::string& diff_text,
                          const std::optional<std::string>& user_prefix, bool selvo_rules);

// The tool's command line: the prompt as one argument, never a permission or sandbox bypass
// (the diff may be anyone's code): Claude Code may only read, Codex runs in a read-only sandbox.
sessions::AgentRun commit_command(const std::string& provider, const std::string& prompt);

// The variables given to the tool's child on top of the inherited environment.
core::EnvMap commit_env(const CommitMessageContext& ctx, const std::string& provider,
                        const std::optional<std::string>& profile_id);

Fallible<git::CommitSuggestion> generate_commit_message(const CommitMessageContext& ctx, const CommitMessageRequest& req);

}  // namespace tarnlex::headless
