// ask_project: a headless Claude Code (`claude -p`) run inside another project folder, so that
// project's own CLAUDE.md, skills and hooks answer. Its whole process group ends at the limit
// or when the caller goes away; the runner kills it before reaping the child, so the group id
// cannot have passed to another process by then.
#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <system_error>

#include "api_config/proxy_services.h"
#include "core/agent_tools.h"
#include "core/child_process.h"
#include "core/log.h"
#include "core/text.h"
#include "database/database.h"
#include "database/settings.h"
#include "mcp_host/ask_project.h"
#include "mcp_host/bypass_confirm.h"
#include "mcp_host/limits.h"
#include "mcp_host/log_target.h"
#include "startup/app_state.h"

namespace tarnlex::mcp_host {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Bounds only the stderr quoted when claude printed no answer; stderr of a run that did answer is
// not returned.
constexpr std::size_t kStderrChars = 400;
// One constant serves three places: the command's arguments, the search in run_ask_project that
// picks the note, and the confirmation request. A separate spelling in one of them would let the
// note or the request disagree with the run.
constexpr std::string_view kSkipPermissions = "--dangerously-skip-permissions";
// A runaway agent's output is kept up to this much per stream.
constexpr std::size_t kOutputBytesMax = 32 * 1024 * 1024;

// A failed read or a missing setting leaves the tool on; only a stored value of exactly "false"
// turns it off.
bool ask_project_disabled(database::Database& db) {
    auto value = database::get_setting(db, db.read(), "mcp.askProjectEnabled");
    return value && *value && **value == "false";
}

}  // namespace

// A value out of range is moved to the nearer bound, not refused: 5 becomes 15 and 3600 becomes
// 600.
std::chrono::seconds ask_project_limit(const json& args) {
    const auto given = count_arg(args, "timeoutSec").value_or(limits::kAskProjectDefaultSecs);
    return std::chrono::seconds(std::clamp<std::uint64_t>(given, limits::kAskProjectMinSecs, limits::kAskProjectMaxSecs));
}

core::Command ask_project_command(const startup::AppState& state, const std::string& path, const std::string& prompt,
                                  bool skip_permissions) {
    core::Command cmd = core::hidden_command("claude");
    cmd.arg("-p");
    // The flag must come before the "--" below, since what follows that is no longer read as an
    // option. With the flag and the prompt "--help" the arguments are -p, the flag, --, --help.
    if (skip_permissions) cmd.arg(std::string(kSkipPermissions));
    // A prompt that begins like an option must still arrive as the prompt.
    if (core::is_option_like(prompt)) cmd.arg("--");
    cmd.arg(prompt);
    cmd.cwd = path;
    cmd.set_env("CLAUDE_CONFIG_DIR", state.tool_dirs.claude.string());
    for (auto& [name, value] : api_config::proxy_services().environment->tool_child_env(*state.db, core::kClaudeCode))
        cmd.set_env(name, value);
    cmd.max_output_bytes = kOutputBytesMax;
    return cmd;
}

// Takes the command by value because it adds its own spawn callback and cancel signal. It blocks
// until the run ends.
ToolOutcome run_ask_project(core::Command cmd, std::chrono::milliseconds limit, std::uint64_t limit_secs,
                            std::shared_ptr<const core::CancelSignal> abandoned) {
    const bool skipping = std::find(cmd.args.begin(), cmd.args.end(), kSkipPermissions) != cmd.args.end();
    // Stays 0 until the spawn callback sets it; the callback holds a reference to this local, so
    // it must not outlive this function.
    pid_t started = 0;
    cmd.on_spawn = [&started](pid_t pid) { started = pid; };
    cmd.cancel = std::move(abandoned);
    const auto begun = std::chrono::steady_clock::now();
    auto run = core::run_hidden(cmd, limit);
    if (!run) {
        // Each case returns, so the code below can rely on a result. A new RunFailure kind needs
        // its own case, or control would reach run-> with nothing in it.
        switch (run.error().kind) {
        case core::RunFailure::SpawnFailed:
            return tool_failure(kind::kError, fmt::format("启动 claude 失败（确认已装 Claude Code 且在 PATH）: {}", run.error().reason));
        case core::RunFailure::TimedOut:
            core::log::warn(kLogTarget, "ask_project 未正常收口，已按进程树回收 pid={}", started);
            return tool_failure(kind::kTimeout,
                                fmt::format("ask_project 超时（{}s）：目标项目内的 claude 未在时限内完成，可调大 timeoutSec", limit_secs));
        case core::RunFailure::Cancelled:
            core::log::warn(kLogTarget, "ask_project 未正常收口，已按进程树回收 pid={}", started);
            return tool_failure(kind::kError, "ask_project 已取消：调用方已断开，目标项目内的 claude 已回收");
        case core::RunFailure::WaitFailed:
            return tool_failure(kind::kError, fmt::format("等待 claude 退出失败: {}", run.error().reason));
        }
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
    // Decoded before trimming, so stray bytes cannot make the JSON text invalid, and output of
    // whitespace alone counts as empty.
    const std::string answer = core::trim_unicode(core::lossy_utf8(run->stdout_data));
    if (answer.empty()) {
        // An exit code means something only if no signal ended the process: a silent exit with 0
        // reads "Some(0)", a killed one "None". Both are failures here.
        const std::string exit = run->signal == 0 ? fmt::format("Some({})", run->exit_code) : "None";
        const std::string err = core::lossy_utf8(run->stderr_data);
        return tool_failure(kind::kError, fmt::format("claude 无输出（exit={}）。stderr: {}", exit, core::utf8_prefix(err, kStderrChars)));
    }
    // A run that printed an answer but ended badly still returns it, with ok false, so callers
    // must check ok.
    return json{{"ok", run->success()},
                {"answer", answer},
                {"durationMs", elapsed.count()},
                {"note", skipping ? "由目标项目内 headless `claude -p` 生成：真加载该项目 CLAUDE.md/skills、真触发其 hooks。已带 --dangerously-skip-permissions（可读可改，经用户确认），仅 Full scope 可用。"
                                  : "由目标项目内 headless `claude -p` 生成：真加载该项目 CLAUDE.md/skills、真触发其 hooks。按正常审批模式运行（需要授权的操作被拒；要可读可改传 skip_permissions=true，须用户确认），仅 Full scope 可用。"}};
}

// The refusals that need no user come first, so nobody is asked to confirm a call that would fail
// anyway.
ToolOutcome ask_project_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope) {
    if (auto denied = deny_scoped_project_tools(scope)) return std::unexpected(*denied);
    if (ask_project_disabled(*state.db))
        return tool_failure(kind::kDenied,
                            "ask_project 已在「设置 → MCP 接入」里关闭（它会在目标项目内放出一个 --dangerously-skip-permissions 的自主 claude）。"
                            "要用请去打开（默认开）；一般了解/读/改请用 inspect_project / read_project_file / edit_project_file。");
    auto path = TRY(require_str_arg(call.args, "path"));
    auto prompt = TRY(require_str_arg(call.args, "prompt"));
    std::error_code ec;
    // With the error code given, a path that cannot be examined does not throw; it is reported as
    // not found too.
    if (!fs::is_directory(path, ec)) return tool_failure(kind::kNotFound, fmt::format("目标项目目录不存在: {}", path));
    const bool skip_permissions = flag_arg(call.args, "skip_permissions").value_or(false);
    if (skip_permissions) {
        const BypassRequest ask{"ask_project", std::string(core::kClaudeCode), path, {std::string(kSkipPermissions)}, prompt, call.caller_session_id};
        // Confirmed before the process starts, so the time the user takes counts neither against
        // timeoutSec nor in durationMs.
        if (auto refused = confirm_bypass(state, ask, call.abandoned)) return std::unexpected(*refused);
    }
    // The clamped limit feeds both the run and the time-out text: a request for 5 runs for 15000
    // ms and is reported as 15s.
    const auto limit = ask_project_limit(call.args);
    return run_ask_project(ask_project_command(state, path, prompt, skip_permissions), limit,
                           static_cast<std::uint64_t>(limit.count()), call.abandoned);
}

}  // namespace tarnlex::mcp_host
