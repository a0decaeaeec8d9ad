// Staging, discarding, applying patches and committing.
#include <fmt/format.h>

#include "core/path_text.h"
#include "core/say.h"
#include "core/text.h"
#include "git/changing.h"
#include "git/limits.h"
#include "git/runner.h"

namespace tarnlex::git {
namespace {

// `git <fixed...> -- <paths...>`; an empty list succeeds without running git.
Fallible<void> run_on_paths(const std::string& project_path, std::initializer_list<const char*> fixed,
                            const std::vector<std::string>& paths, std::string_view label) {
    // Tested before the repository, so an empty list succeeds even outside one.
    if (paths.empty()) return {};
    if (!is_repo(project_path)) return std::unexpected(not_repo());
    // Each path names one file as listed: "[x].txt" must not also match "x.txt".
    auto cmd = git_command(project_path).set_env("GIT_LITERAL_PATHSPECS", "1");
    for (const char* a : fixed) cmd.arg(a);
    // Everything after this is a path to git, even a file named "-f" or like a branch.
    cmd.arg("--");
    for (const auto& p : paths) cmd.arg(core::path_from_text(p));
    auto out = TRY(run_git(cmd));
    if (out.exit_code != 0)
        return std::unexpected(core::say("git.command_failed", "git {command} 失败: {reason}", {label, error_text(out)}));
    return {};
}

}  // namespace

// A path whose tracked file was deleted stages the deletion.
Fallible<void> stage_files(const std::string& project_path, const std::vector<std::string>& paths) {
    return run_on_paths(project_path, {"add"}, paths, "add");
}

// Takes the index entries back to HEAD and leaves the work tree alone. Before the first commit
// there is no HEAD to restore from, and git's error is returned.
Fallible<void> unstage_files(const std::string& project_path, const std::vector<std::string>& paths) {
    return run_on_paths(project_path, {"restore", "--staged"}, paths, "restore --staged");
}

// Overwrites both the index and the work tree from HEAD, so staged edits to these paths are lost
// too. A path HEAD does not hold, such as an untracked file, makes git refuse the whole list.
Fallible<void> discard_files(const std::string& project_path, const std::vector<std::string>& paths) {
    return run_on_paths(project_path, {"checkout", "HEAD"}, paths, "checkout HEAD");
}

Fallible<void> apply_patch(const std::string& project_path, const std::string& patch, bool reverse, bool to_worktree) {
    if (core::trim(patch).empty()) return std::unexpected(core::say("git.patch_empty", "patch 为空，无可应用的内容"));
    if (!is_repo(project_path)) return std::unexpected(not_repo());
    auto cmd = git_command(project_path);
    cmd.arg("apply");
    // With --cached only the index changes; without it only the work tree does. Together with
    // `reverse` this gives four uses: staging a hunk, unstaging it, applying it to the files, or
    // taking it out of them.
    if (!to_worktree) cmd.arg("--cached");
    // Lets git accept hunks without context lines, which it then places by their line numbers
    // alone; the patch must therefore match the current state of its target.
    cmd.arg("--unidiff-zero");
    if (reverse) cmd.arg("--reverse");
    cmd.arg("-");
    // Sent untrimmed: the trim above only tests for emptiness, and cutting the final line break
    // would damage the patch.
    cmd.stdin_data = patch;
    // Calls the child runner directly because run_git drops stdin_error and uses the ordinary time
    // limit.
    auto run = core::run_hidden(cmd, std::chrono::seconds(limits::kApplyRunSecs));
    if (!run) {
        switch (run.error().kind) {
        case core::RunFailure::SpawnFailed: return std::unexpected(core::say("git.apply_unstarted", "启动 git apply 失败: {reason}", {run.error().reason}));
        case core::RunFailure::TimedOut:
            return std::unexpected(core::say("git.timed_out", "git 命令超时 ({seconds}s)", {std::to_string(limits::kApplyRunSecs)}));
        case core::RunFailure::Cancelled:
        case core::RunFailure::WaitFailed: return std::unexpected(core::say("git.apply_unwaited", "等待 git apply 失败: {reason}", {run.error().reason}));
        }
    }
    // Looked at before the signal and the exit code, since git may have received only part of the
    // patch.
    if (!run->stdin_error.empty()) return std::unexpected(core::say("git.apply_unwritten", "向 git apply 写 patch 失败: {reason}", {run->stdin_error}));
    if (run->signal != 0) return std::unexpected(core::say("git.apply_signalled", "等待 git apply 失败: terminated by signal {signal}", {std::to_string(run->signal)}));
    if (run->exit_code != 0) {
        GitRunOutput out{std::move(run->stdout_data), std::move(run->stderr_data), static_cast<std::uint32_t>(run->exit_code)};
        return std::unexpected(core::say("git.command_failed", "git {command} 失败: {reason}",
                                         {to_worktree ? "apply" : "apply --cached", error_text(out)}));
    }
    return {};
}

// Commits what is staged, and returns the new commit's short id. Built on git_command, so the
// repository's commit hooks run and may refuse.
Fallible<std::string> commit(const std::string& project_path, const std::string& message) {
    if (core::trim(message).empty()) return std::unexpected(core::say("git.message_empty", "提交消息不能为空"));
    if (!is_repo(project_path)) return std::unexpected(not_repo());
    auto out = TRY(run_git(git_command(project_path).arg("commit").arg("-m").arg(message)));
    // Both streams go into the message because git prints "nothing to commit" on standard output,
    // leaving standard error empty.
    if (out.exit_code != 0)
        return std::unexpected(core::say("git.command_failed", "git {command} 失败: {reason}", {"commit", fmt::format("{} {}", error_text(out), core::trim(output_text(out)))}));
    auto head = TRY(run_git(git_command(project_path).arg("rev-parse").arg("--short").arg("HEAD")));
    // The commit is already made here, so an unreadable id gives success with an empty string.
    if (head.exit_code != 0) return std::string();
    return core::trim(output_text(head));
}

}  // namespace tarnlex::git
