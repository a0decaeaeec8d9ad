// Creating, renaming, deleting and checking out branches, and setting a branch's upstream.
#include <fmt/format.h>

#include "core/say.h"
#include "core/text.h"
#include "git/changing.h"
#include "git/runner.h"

namespace tarnlex::git {
namespace {

// An optional that holds only white space counts as absent, so the callers leave it out instead of
// handing git an empty argument.
bool given(const std::optional<std::string>& s) { return s && !is_blank(*s); }

// There are two ways to fail: TRY hands on the runner's own error without the prefix, while a
// non-zero exit becomes the prefix followed by git's error text.
Fallible<void> run_checked(const core::Command& cmd, const std::string& failure_prefix) {
    auto out = TRY(run_git(cmd));
    if (out.exit_code != 0) return std::unexpected(failure_prefix + error_text(out));
    return {};
}

}  // namespace

std::string bad_branch(const std::string& name) { return core::say("git.bad_branch", "非法的分支名: {name}", {name}); }

Fallible<void> create_branch(const std::string& project_path, const std::string& name,
                             const std::optional<std::string>& start_point, bool checkout) {
    if (is_blank(name)) return std::unexpected(core::say("git.branch_empty", "分支名不能为空"));
    if (is_option_like(name)) return std::unexpected(bad_branch(name));
    // In the checkout form the start point stands bare before the "--", with no end-of-options
    // marker ahead of it, so this check is what keeps a value like "-f" from acting as an option.
    if (given(start_point) && is_option_like(*start_point)) return std::unexpected(bad_branch(*start_point));
    // The value checks come first, so a bad name is reported as such even when the folder is no
    // repository.
    if (!is_repo(project_path)) return std::unexpected(not_repo());
    auto cmd = git_command(project_path);
    if (checkout) {
        // checkout reads no "--end-of-options"; a trailing "--" keeps the start point a revision.
        cmd.arg("checkout").arg("-b").arg(name);
        if (given(start_point)) cmd.arg(*start_point);
        cmd.arg("--");
    } else {
        // This form creates the branch without switching to it; after the marker git reads only
        // names, so "topic" and "main" give a branch topic that starts at main.
        cmd.arg("branch").arg(std::string(kEndOfOptions)).arg(name);
        if (given(start_point)) cmd.arg(*start_point);
    }
    return run_checked(cmd, fmt::format("创建分支 {} 失败: ", name));
}

Fallible<void> rename_branch(const std::string& project_path, const std::optional<std::string>& old_name,
                             const std::string& new_name) {
    if (is_blank(new_name)) return std::unexpected(core::say("git.new_branch_empty", "新分支名不能为空"));
    if (is_option_like(new_name)) return std::unexpected(bad_branch(new_name));
    if (given(old_name) && is_option_like(*old_name)) return std::unexpected(bad_branch(*old_name));
    if (!is_repo(project_path)) return std::unexpected(not_repo());
    auto cmd = git_command(project_path);
    cmd.arg("branch").arg("-m").arg(std::string(kEndOfOptions));
    // With one name after the marker git renames the current branch; with two it renames the first
    // to the second, so their order matters.
    if (given(old_name)) cmd.arg(*old_name);
    cmd.arg(new_name);
    return run_checked(cmd, "重命名分支失败: ");
}

Fallible<void> delete_branch(const std::string& project_path, const std::string& name, bool force) {
    if (is_blank(name)) return std::unexpected(core::say("git.branch_empty", "分支名不能为空"));
    if (is_option_like(name)) return std::unexpected(bad_branch(name));
    if (!is_repo(project_path)) return std::unexpected(not_repo());
    auto cmd = git_command(project_path);
    // With -d git refuses a branch whose commits are not merged; -D deletes it regardless, which
    // can leave those commits without a name.
    cmd.arg("branch").arg(force ? "-D" : "-d").arg(std::string(kEndOfOptions)).arg(name);
    return run_checked(cmd, fmt::format("删除分支 {} 失败: ", name));
}

Fallible<void> checkout_branch(const std::string& project_path, const std::string& name, bool force) {
    if (is_blank(name)) return std::unexpected(core::say("git.branch_empty", "分支名不能为空"));
    if (is_option_like(name)) return std::unexpected(bad_branch(name));
    if (!is_repo(project_path)) return std::unexpected(not_repo());
    auto cmd = git_command(project_path);
    cmd.arg("checkout");
    // -f lets git switch over uncommitted changes to tracked files, and those changes are lost.
    if (force) cmd.arg("-f");
    // The trailing "--" makes git read the name as a branch, never as a path to overwrite.
    cmd.arg(name).arg("--");
    return run_checked(cmd, fmt::format("git checkout {}{} 失败: ", force ? "-f " : "", name));
}

Fallible<void> set_branch_upstream(const std::string& project_path, const std::string& branch,
                                   const std::optional<std::string>& upstream) {
    if (!is_repo(project_path)) return std::unexpected(not_repo());
    if (given(upstream) && is_option_like(*upstream)) return std::unexpected(bad_branch(*upstream));
    if (!is_blank(branch) && is_option_like(branch)) return std::unexpected(bad_branch(branch));
    auto cmd = git_command(project_path);
    cmd.arg("branch");
    if (given(upstream)) cmd.arg("--set-upstream-to=" + *upstream);
    else cmd.arg("--unset-upstream");
    cmd.arg(std::string(kEndOfOptions));
    // Without a branch name git applies the change to the current branch, so a blank one is left
    // off rather than refused.
    if (!is_blank(branch)) cmd.arg(branch);
    return run_checked(cmd, "git branch 设置上游失败: ");
}

}  // namespace tarnlex::git
