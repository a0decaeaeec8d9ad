#include "git/runner.h"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>

#include "core/say.h"
#include "core/text.h"
#include "git/filter_drivers.h"
#include "git/limits.h"
#include "git/repository_state.h"

namespace tarnlex::git {

core::Command git_command(const std::string& project_path) {
    auto cmd = core::hidden_command("git");
    cmd.cwd = project_path;
    cmd.arg("-c").arg("core.quotepath=false").arg("-c").arg("core.fsmonitor=false");
    return cmd;
}

core::Command read_base_command(const std::string& project_path) {
    auto cmd = git_command(project_path);
    cmd.arg("-c").arg("log.showSignature=false").arg("-c").arg("core.hooksPath=/dev/null");
    // Set and empty: git then allows no protocol at all, whatever the repository's protocol.*.allow say.
    cmd.set_env("GIT_ALLOW_PROTOCOL", "");
    // A read never writes the index back: a status refresh holding index.lock would make the
    // user's own git (an agent's commit in a terminal) fail with "index.lock: File exists".
    cmd.set_env("GIT_OPTIONAL_LOCKS", "0");
    return cmd;
}

core::Command read_command(const std::string& project_path, Trust trust) {
    auto cmd = read_base_command(project_path);
    if (trust == Trust::Trusted) return cmd;
    // Reading the configuration runs nothing; an empty command disables a driver.
    for (const auto& driver : configured_filter_drivers(project_path))
        for (const char* part : {"clean=", "smudge=", "process=", "required=false"})
            cmd.arg("-c").arg(fmt::format("filter.{}.{}", driver, part));
    return cmd;
}

Fallible<GitRunOutput> run_with_timeout(const core::Command& cmd, std::uint64_t seconds) {
    auto run = core::run_hidden(cmd, std::chrono::seconds(seconds));
    if (!run) {
        switch (run.error().kind) {
        case core::RunFailure::SpawnFailed: return std::unexpected("Failed to spawn git: " + run.error().reason);
        case core::RunFailure::TimedOut: return std::unexpected(core::say("git.timed_out", "git 命令超时 ({seconds}s)", {std::to_string(seconds)}));
        case core::RunFailure::Cancelled:
        case core::RunFailure::WaitFailed: return std::unexpected(core::say("git.unwaited", "等待 git 进程失败: {reason}", {run.error().reason}));
        }
    }
    if (run->signal != 0)
        return std::unexpected(core::say("git.signalled", "等待 git 进程失败: terminated by signal {signal}", {std::to_string(run->signal)}));
    GitRunOutput out;
    out.stdout_bytes = std::move(run->stdout_data);
    out.stderr_bytes = std::move(run->stderr_data);
    out.exit_code = static_cast<std::uint32_t>(run->exit_code);
    return out;
}

Fallible<GitRunOutput> run_git(const core::Command& cmd) { return run_with_timeout(cmd, limits::kRunSecs); }

bool is_repo(const std::string& project_path) {
    auto out = run_git(read_base_command(project_path).arg("rev-parse").arg("--is-inside-work-tree"));
    return out && out->exit_code == 0;
}

Fallible<std::string> current_branch(const std::string& project_path) {
    if (!is_repo(project_path)) return std::string();
    auto out = TRY(run_git(read_base_command(project_path).arg("symbolic-ref").arg("--short").arg("HEAD")));
    if (out.exit_code == 0) return core::trim(output_text(out));
    // A detached HEAD names no branch, but during a rebase the status names the branch being rebased.
    auto git_dir = find_git_dir(project_path);
    return git_dir ? read_operation(*git_dir).branch : std::string();
}

core::Command quoting_paths(core::Command cmd) {
    cmd.arg("-c").arg("core.quotepath=true");
    return cmd;
}

bool is_safe_ref(std::string_view text) {
    if (text.empty() || text.size() > limits::kSafeRefMaxBytes || is_option_like(text)) return false;
    return std::all_of(text.begin(), text.end(), is_ref_char);
}

std::string error_text(const GitRunOutput& out) { return core::trim(core::decode_output(out.stderr_bytes)); }

std::string output_text(const GitRunOutput& out) { return core::decode_output(out.stdout_bytes); }

}  // namespace tarnlex::git
