// Remote git: staging, discarding, patches, commits, branches and upstreams, remotes and the exchange with
// them, and the push preview.
// The checks that need no host come first, so a refused value never reaches it.
#include <fmt/format.h>

#include "core/path_text.h"
#include "core/say.h"
#include "core/text.h"
#include "git/changing.h"
#include "git/limits.h"
#include "git/parsers.h"
#include "git/runner.h"
#include "remote/git.h"
#include "ssh/quote.h"

namespace tarnlex::remote {
namespace {

using ssh::shell_quote;

// git's well-known empty tree: the base of a branch the remote does not have yet.
constexpr std::string_view kEmptyTreeId = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

// An optional holding only blank text counts as absent, so callers may pass an empty field and a
// missing one alike.
bool present(const std::optional<std::string>& value) { return value && !core::is_blank(*value); }

// Each value becomes one quoted word, with a space only between words: {"a b.txt", "c"} gives 'a
// b.txt' 'c'. Nothing but the quoting keeps a space or a shell character inside a name from
// splitting the line.
std::string quoted_words(const std::vector<std::string>& values) {
    std::string out;
    for (const auto& v : values) out += (out.empty() ? "" : " ") + shell_quote(v);
    return out;
}

// Runs a line whose failure is the text `failed` makes of git's standard error.
template <class Failed>
Result<void> run_labelled(const RemoteRepo& repo, const std::string& line, Failed failed) {
    // Two kinds of failure leave here: an exec that could not run keeps its own message through
    // TRY, and only a line that ran and exited non-zero is worded by `failed`. What the line
    // printed on standard output is dropped.
    auto out = TRY(run_git(repo, line));
    if (out.exit_code != 0) return std::unexpected(AppError::custom(failed(core::trim(out.stderr_text))));
    return {};
}

// "git {command} 失败: {reason}", as the local git says it.
auto command_failed(std::string command) {
    // The closure owns its copy of the command text, since the caller's argument is usually a
    // temporary that is gone before the failure is worded.
    return [command = std::move(command)](const std::string& reason) {
        return core::say("git.command_failed", "git {command} 失败: {reason}", {command, reason});
    };
}

// The shared path of stage, unstage and discard. An empty list succeeds at once, without the
// work-tree test or any other exchange with the host.
Result<void> on_paths(const RemoteRepo& repo, std::string_view verb, const std::vector<std::string>& paths) {
    if (paths.empty()) return {};
    TRY(git_require_work_tree(repo));
    // The paths as the status gave them (core/path_text.h), literal: "[x].txt" names that file alone.
    std::vector<std::string> bytes;
    for (const auto& p : paths) bytes.push_back(core::path_from_text(p));
    // The verb goes in unquoted, because "restore --staged" has to reach git as two words; it must
    // therefore be a fixed string, never a caller's value. Staging "a b.txt" sends: git
    // --literal-pathspecs add -- 'a b.txt'. The "--" keeps a path that begins with "-" from being
    // read as an option.
    return run_labelled(repo, fmt::format("git --literal-pathspecs {} -- {}", verb, quoted_words(bytes)), command_failed(std::string(verb)));
}

// The source, and the destination when given, are safe reference names ("+src" is refused).
bool safe_refspec(std::string_view refspec) {
    // The split is at the first colon. "main" is checked whole, "main:dev" as two names, and
    // "main:" passes on its source alone because an empty destination is allowed.
    auto colon = refspec.find(':');
    if (colon == std::string_view::npos) return git::is_safe_ref(refspec);
    auto destination = refspec.substr(colon + 1);
    return git::is_safe_ref(refspec.substr(0, colon)) && (destination.empty() || git::is_safe_ref(destination));
}

// Takes a full name such as refs/heads/main, so that a tag or another ref with the same short name
// cannot answer for it. A missing ref is false; an exec that failed is an error, and the caller
// decides what that means.
Result<bool> ref_exists(const RemoteRepo& repo, const std::string& full_ref) {
    auto out = TRY(run_git(repo, "git rev-parse --verify --quiet " + shell_quote(full_ref)));
    return out.exit_code == 0;
}

// A remote's name and URL, both given, neither one git would read as an option.
Result<void> check_remote_and_url(const std::string& name, const std::string& url) {
    // Blank values are refused before the option tests, so an empty field gets the message about
    // empty fields rather than one about a bad name.
    if (core::is_blank(name) || core::is_blank(url))
        return std::unexpected(AppError::custom(core::say("git.remote_fields_empty", "远程名称和 URL 均不能为空")));
    if (core::is_option_like(name)) return std::unexpected(AppError::custom(git::bad_remote(name)));
    if (core::is_option_like(url)) return std::unexpected(AppError::custom(core::say("git.bad_remote_url", "非法的远程 URL: {url}", {url})));
    return {};
}

std::string trimmed(const std::optional<std::string>& value) { return value ? core::trim(*value) : std::string(); }

}  // namespace

// Adds the paths as they now stand in the working tree; a tracked file that was deleted there has
// its deletion staged.
Result<void> git_stage(const RemoteRepo& repo, const std::vector<std::string>& paths) {
    return on_paths(repo, "add", paths);
}

// Resets the index entries to HEAD and leaves the working tree alone. git needs a HEAD commit for
// this, so it fails in a repository that has no commit yet.
Result<void> git_unstage(const RemoteRepo& repo, const std::vector<std::string>& paths) {
    return on_paths(repo, "restore --staged", paths);
}

// Naming HEAD matters: without it git would restore from the index, and staged changes would
// survive. Uncommitted edits to these paths are lost, and a path HEAD does not have makes git
// fail.
Result<void> git_discard(const RemoteRepo& repo, const std::vector<std::string>& paths) {
    return on_paths(repo, "checkout HEAD", paths);
}

Result<void> git_apply_patch(const RemoteRepo& repo, const std::string& patch, bool reverse, bool to_worktree) {
    if (core::is_blank(patch)) return std::unexpected(AppError::custom(core::say("git.patch_empty", "patch 为空，无可应用的内容")));
    TRY(git_require_work_tree(repo));
    const std::string_view apply = to_worktree ? "apply" : "apply --cached";
    // The final "-" makes git read the patch from the pipe. The line starts with "(", so git_line
    // sends it without its usual prefix, and its exit status is that of git apply, the last
    // command of the pipe. Reversing in the index ends in: git apply --cached --unidiff-zero
    // --reverse -
    auto line = fmt::format("{} | git {} --unidiff-zero{} -", base64_pipe(patch), apply, reverse ? " --reverse" : "");
    return run_labelled(repo, line, command_failed(std::string(apply)));
}

// Commits the index as it stands; nothing is staged here, so git_stage has to come before it.
Result<std::string> git_commit(const RemoteRepo& repo, const std::string& message) {
    if (core::is_blank(message)) return std::unexpected(AppError::custom(core::say("git.message_empty", "提交消息不能为空")));
    TRY(git_require_work_tree(repo));
    // The message comes in on standard input, so its line breaks and quotes never meet the shell.
    // The status tested below is that of git commit, the last command of the pipe.
    auto out = TRY(run_git(repo, base64_pipe(message) + " | git commit -F -"));
    if (out.exit_code != 0) {
        // git tells a clean working tree on standard output.
        return std::unexpected(AppError::custom(
            command_failed("commit")(core::trim(out.stderr_text) + " " + core::trim(out.stdout_text))));
    }
    // The commit exists now: a failed look-up of its name is no failure of the commit.
    auto hash = run_git(repo, "git rev-parse --short HEAD");
    if (!hash || hash->exit_code != 0) return std::string();
    return core::trim(hash->stdout_text);
}

Result<void> git_push(const RemoteRepo& repo, const std::optional<std::string>& remote, bool tags,
                      const std::optional<std::string>& refspec) {
    std::string line = "git push";
    // git push takes its first plain word for the repository, so a refspec is sent only together
    // with a remote; with neither, git's own push configuration decides.
    if (remote) {
        if (core::is_option_like(*remote)) return std::unexpected(AppError::custom(git::bad_remote(*remote)));
        line += " " + shell_quote(*remote);
        if (refspec) {
            if (!safe_refspec(*refspec)) return std::unexpected(AppError::custom(core::say("git.bad_refspec", "非法的 refspec: {refspec}", {*refspec})));
            line += " " + shell_quote(*refspec);
        }
    }
    TRY(git_require_work_tree(repo));
    // These parts are for the failure text only and stay unquoted, as a user would type them:
    // "push origin main".
    const std::string remote_part = remote ? " " + *remote : "";
    const std::string refspec_part = refspec ? " " + *refspec : "";
    TRY(run_labelled(repo, line, command_failed("push" + remote_part + refspec_part)));
    // Tags go in a second push, after the first has succeeded. An error from this one therefore
    // does not undo the first: the branch may already be on the remote.
    if (!tags) return {};
    return run_labelled(repo, fmt::format("git push{} --tags", remote ? " " + shell_quote(*remote) : ""),
                        command_failed("push" + remote_part + " --tags"));
}

// Without force, git refuses a switch that would overwrite local changes; with force, -f throws
// those changes away.
Result<void> git_checkout(const RemoteRepo& repo, const std::string& name, bool force) {
    if (core::is_blank(name)) return std::unexpected(AppError::custom(core::say("git.branch_empty", "分支名不能为空")));
    if (core::is_option_like(name)) return std::unexpected(AppError::custom(git::bad_branch(name)));
    TRY(git_require_work_tree(repo));
    // The "--" makes the name a branch or commit, never a path.
    return run_labelled(repo, fmt::format("git checkout{} {} --", force ? " -f" : "", shell_quote(name)),
                        command_failed(fmt::format("checkout {}{}", force ? "-f " : "", name)));
}

Result<void> git_create_branch(const RemoteRepo& repo, const std::string& name,
                               const std::optional<std::string>& start_point, bool checkout) {
    if (core::is_blank(name)) return std::unexpected(AppError::custom(core::say("git.branch_empty", "分支名不能为空")));
    if (core::is_option_like(name)) return std::unexpected(AppError::custom(git::bad_branch(name)));
    // A blank start point passes here and is left off the line below, so the branch starts at
    // HEAD.
    if (present(start_point) && core::is_option_like(*start_point)) return std::unexpected(AppError::custom(git::bad_branch(*start_point)));
    TRY(git_require_work_tree(repo));
    // "checkout -b" creates the branch and switches to it, while "branch" only creates it. With
    // checkout, "fix" and the start point "main" give: git checkout -b 'fix' 'main'.
    auto line = fmt::format("git {} {}", checkout ? "checkout -b" : "branch", shell_quote(name));
    if (present(start_point)) line += " " + shell_quote(*start_point);
    // Capturing by reference is enough, since run_labelled calls this before it returns and does
    // not keep it.
    return run_labelled(repo, line, [&](const std::string& reason) {
        return core::say("remote.git_branch_create_failed", "创建分支 {name} 失败: {reason}", {name, reason});
    });
}

Result<void> git_delete_branch(const RemoteRepo& repo, const std::string& name, bool force) {
    if (core::is_blank(name)) return std::unexpected(AppError::custom(core::say("git.branch_empty", "分支名不能为空")));
    if (core::is_option_like(name)) return std::unexpected(AppError::custom(git::bad_branch(name)));
    TRY(git_require_work_tree(repo));
    // With -d git refuses to delete a branch that is not fully merged; -D deletes it regardless,
    // and commits held by that branch alone are then left without a name.
    return run_labelled(repo, fmt::format("git branch {} {}", force ? "-D" : "-d", shell_quote(name)),
                        [&](const std::string& reason) {
                            return core::say("remote.git_branch_delete_failed", "删除分支 {name} 失败: {reason}", {name, reason});
                        });
}

Result<void> git_rename_branch(const RemoteRepo& repo, const std::optional<std::string>& old_name,
                               const std::string& new_name) {
    if (core::is_blank(new_name)) return std::unexpected(AppError::custom(core::say("git.new_branch_empty", "新分支名不能为空")));
    if (core::is_option_like(new_name)) return std::unexpected(AppError::custom(git::bad_branch(new_name)));
    if (present(old_name) && core::is_option_like(*old_name)) return std::unexpected(AppError::custom(git::bad_branch(*old_name)));
    TRY(git_require_work_tree(repo));
    std::string line = "git branch -m";
    // The old name must come first. Given a single name, git renames the current branch to it,
    // which is what an absent or blank old name leads to.
    if (present(old_name)) line += " " + shell_quote(*old_name);
    line += " " + shell_quote(new_name);
    return run_labelled(repo, line, [](const std::string& reason) {
        return core::say("remote.git_branch_rename_failed", "重命名分支失败: {reason}", {reason});
    });
}

Result<void> git_set_branch_upstream(const RemoteRepo& repo, const std::string& branch,
                                     const std::optional<std::string>& upstream) {
    if (present(upstream) && core::is_option_like(*upstream)) return std::unexpected(AppError::custom(git::bad_branch(*upstream)));
    if (!core::is_blank(branch) && core::is_option_like(branch)) return std::unexpected(AppError::custom(git::bad_branch(branch)));
    TRY(git_require_work_tree(repo));
    // The upstream travels inside its option's word, so git never reads it as one of its own.
    std::string line = present(upstream) ? "git branch " + shell_quote("--set-upstream-to=" + *upstream)
                                         : std::string("git branch --unset-upstream");
    // The branch "dev" with the upstream "origin/dev" gives: git branch
    // '--set-upstream-to=origin/dev' 'dev'. Without a branch word git acts on the current branch.
    if (!core::is_blank(branch)) line += " " + shell_quote(branch);
    return run_labelled(repo, line, [](const std::string& reason) {
        return core::say("git.set_upstream_failed", "git branch 设置上游失败: {reason}", {reason});
    });
}

Result<void> git_fetch(const RemoteRepo& repo, const std::optional<std::string>& remote) {
    std::string line = "git fetch";
    // This test has to come before the option test, which would refuse "--all" for its leading
    // "-". Only this exact text is let through, and it is sent as a fixed string.
    if (remote && *remote == "--all") {
        line += " --all";
    } else if (remote && !remote->empty()) {
        if (core::is_option_like(*remote)) return std::unexpected(AppError::custom(git::bad_remote(*remote)));
        line += " " + shell_quote(*remote);
    }
    TRY(git_require_work_tree(repo));
    return run_labelled(repo, line, command_failed(remote ? "fetch " + *remote : "fetch"));
}

Result<void> git_pull(const RemoteRepo& repo, const std::optional<std::string>& remote,
                      const std::optional<std::string>& branch, bool rebase) {
    std::string line = rebase ? "git pull --rebase" : "git pull";
    // For the remote "origin", an absent branch sends "origin" alone and the branch "main" sends
    // both words. A branch that is given but empty adds neither, so git pulls from the current
    // branch's configured upstream, as it does with no remote.
    if (remote && !remote->empty()) {
        if (core::is_option_like(*remote)) return std::unexpected(AppError::custom(git::bad_remote(*remote)));
        if (!branch) {
            line += " " + shell_quote(*remote);
        } else if (!branch->empty()) {
            if (core::is_option_like(*branch)) return std::unexpected(AppError::custom(git::bad_branch(*branch)));
            line += " " + shell_quote(*remote) + " " + shell_quote(*branch);
        }
    }
    TRY(git_require_work_tree(repo));
    // A pull that stops on conflicts also exits non-zero: it is returned as an error while the
    // unfinished merge or rebase stays in the work tree.
    return run_labelled(repo, line, [](const std::string& reason) {
        return core::say("git.pull_failed", "git pull 失败: {reason}", {reason});
    });
}

Result<void> git_add_remote(const RemoteRepo& repo, const std::string& name, const std::string& url) {
    TRY(check_remote_and_url(name, url));
    TRY(git_require_work_tree(repo));
    return run_labelled(repo, fmt::format("git remote add {} {}", shell_quote(name), shell_quote(url)), command_failed("remote add"));
}

Result<void> git_remove_remote(const RemoteRepo& repo, const std::string& name) {
    if (core::is_blank(name)) return std::unexpected(AppError::custom(core::say("git.remote_empty", "远程名称不能为空")));
    if (core::is_option_like(name)) return std::unexpected(AppError::custom(git::bad_remote(name)));
    TRY(git_require_work_tree(repo));
    // git also drops the remote's tracking refs and the branch settings that point at it, so a
    // later push preview finds no refs/remotes entry for it.
    return run_labelled(repo, "git remote remove " + shell_quote(name), command_failed("remote remove"));
}

Result<void> git_rename_remote(const RemoteRepo& repo, const std::string& old_name, const std::string& new_name) {
    if (core::is_blank(old_name) || core::is_blank(new_name))
        return std::unexpected(AppError::custom(core::say("git.remote_empty", "远程名称不能为空")));
    if (core::is_option_like(old_name)) return std::unexpected(AppError::custom(git::bad_remote(old_name)));
    if (core::is_option_like(new_name)) return std::unexpected(AppError::custom(git::bad_remote(new_name)));
    TRY(git_require_work_tree(repo));
    // git moves the remote's tracking refs and the branches' upstream settings to the new name as
    // well.
    return run_labelled(repo, fmt::format("git remote rename {} {}", shell_quote(old_name), shell_quote(new_name)),
                        command_failed("remote rename"));
}

Result<void> git_set_remote_url(const RemoteRepo& repo, const std::string& name, const std::string& url) {
    TRY(check_remote_and_url(name, url));
    TRY(git_require_work_tree(repo));
    // The remote must already exist. This changes its fetch URL; a push URL configured separately
    // is kept.
    return run_labelled(repo, fmt::format("git remote set-url {} {}", shell_quote(name), shell_quote(url)),
                        command_failed("remote set-url"));
}

// Settles the two branch names, then reads the commits and changed files between the remote's
// tracking ref and the local branch. Nothing is fetched, so the answer is only as fresh as the
// host's last exchange with that remote.
Result<git::GitPushPreview> git_push_preview(const RemoteRepo& repo, const std::string& remote,
                                             const std::optional<std::string>& local_branch,
                                             const std::optional<std::string>& remote_branch) {
    git::GitPushPreview preview;
    preview.local_branch = trimmed(local_branch);
    preview.remote_branch = trimmed(remote_branch);
    // The remote name starts a revision range; one beginning with "-" would be an option.
    if (core::is_option_like(remote)) return std::unexpected(AppError::custom(git::bad_remote(remote)));
    // An empty name is let through, since it means "not given" and is filled in further down.
    if (!preview.local_branch.empty() && !git::is_safe_ref(preview.local_branch))
        return std::unexpected(AppError::custom(core::say("git.bad_local_branch", "非法的本地分支名: {name}", {preview.local_branch})));
    if (!preview.remote_branch.empty() && !git::is_safe_ref(preview.remote_branch))
        return std::unexpected(AppError::custom(core::say("git.bad_remote_branch", "非法的远端分支名: {name}", {preview.remote_branch})));
    TRY(git_require_work_tree(repo));
    if (preview.local_branch.empty()) {
        // During a rebase this is the branch being rebased, although HEAD is detached; any other
        // detached HEAD gives an empty name and ends the preview.
        preview.local_branch = TRY(git_current_branch(repo));
        if (preview.local_branch.empty())
            return std::unexpected(AppError::custom(core::say("git.detached_head", "当前处于游离 HEAD（detached），无法确定推送分支")));
        // The name now comes from the host and not from the caller, so it has not been through the
        // check above.
        if (!git::is_safe_ref(preview.local_branch))
            return std::unexpected(AppError::custom(core::say("git.bad_local_branch", "非法的本地分支名: {name}", {preview.local_branch})));
    }
    // Without a remote branch the push is taken to go to the same name: local "dev" is previewed
    // against "dev" on the remote.
    if (preview.remote_branch.empty()) preview.remote_branch = preview.local_branch;
    if (!git::is_safe_ref(preview.remote_branch)) return std::unexpected(AppError::custom(core::say("git.bad_remote_branch", "非法的远端分支名: {name}", {preview.remote_branch})));

    if (!TRY(ref_exists(repo, "refs/heads/" + preview.local_branch)))
        return std::unexpected(AppError::custom(core::say("git.local_branch_missing", "本地分支不存在: {name}", {preview.local_branch})));
    const std::string tracking = remote + "/" + preview.remote_branch;
    // Unlike the local branch, a missing tracking ref is no error: it marks a branch the remote
    // does not have yet. A look-up that itself fails is counted the same way.
    preview.remote_ref_exists = ref_exists(repo, "refs/remotes/" + tracking).value_or(false);

    // "--" ends the revisions: a file named like the branch must not make them ambiguous.
    const auto format = shell_quote(kRemoteLogFormat);
    // With a tracking ref, 'origin/main..main' lists the commits main has and origin/main lacks,
    // without a limit. Without one there is no base to subtract, so the branch's own history is
    // listed, cut at kPreviewHistoryLimit.
    const auto log_line =
        preview.remote_ref_exists
            ? fmt::format("git log {} --no-merges {} --", format, shell_quote(tracking + ".." + preview.local_branch))
            : fmt::format("git log {} --no-merges {} {} --", format,
                          shell_quote(fmt::format("-{}", git::limits::kPreviewHistoryLimit)),
                          shell_quote(preview.local_branch));
    // A failed exec ends the preview, but a git that ran and exited non-zero only leaves the
    // commits empty. The file listing below follows the same rule.
    auto log = TRY(run_git(repo, log_line));
    if (log.exit_code == 0) preview.commits = git::parse_log_records(log.stdout_text);

    // Against the empty tree every file of the branch is listed as added. With a tracking ref, the
    // two tips are compared directly.
    const auto base = preview.remote_ref_exists ? tracking : std::string(kEmptyTreeId);
    // Paths are printed here, so the line goes through run_git_naming_files, which has them quoted
    // for the parser; the log above prints none.
    auto diff = TRY(run_git_naming_files(repo, fmt::format("git diff --name-status --no-color {} {} --", shell_quote(base),
                                                           shell_quote(preview.local_branch))));
    if (diff.exit_code == 0) preview.files = git::parse_name_status(git::output_text(diff));
    return preview;
}

}  // namespace tarnlex::remote
