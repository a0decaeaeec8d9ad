/*
 * Runs git to exchange commits with a remote and to work out what a push would send. Each public
 * call checks the repository first, turns away names it does not accept, then builds and runs a
 * command; network commands go through run_network and its time limit. A failure of the run itself
 * is passed on by TRY, a non-zero exit of a network command becomes a message with git's error
 * text. No state is kept between calls.
 */
#include "git/sync.h"

#include <fmt/format.h>

#include "core/say.h"
#include "git/changing.h"
#include "git/limits.h"
#include "git/parsers.h"
#include "git/runner.h"

namespace tarnlex::git {
namespace {

// git's own well-known empty tree: the base of a branch that the remote does not have yet.
constexpr std::string_view kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

Fallible<GitRunOutput> run_network(const core::Command& cmd) { return run_with_timeout(cmd, limits::kNetworkRunSecs); }

// With --verify and --quiet, rev-parse exits 0 only when the name resolves. A run that gives no
// exit code counts as absent too, so push_preview then reports a missing local branch or takes the
// remote branch for a new one.
bool ref_exists(const std::string& project_path, const std::string& full_ref) {
    auto out = run_git(read_base_command(project_path).arg("rev-parse").arg("--verify").arg("--quiet")
                           .arg(std::string(kEndOfOptions)).arg(full_ref));
    return out && out->exit_code == 0;
}

// A refspec whose source, and destination when present, are safe reference names.
bool safe_refspec(const std::string& refspec) {
    // Splits at the first colon and checks each side as a name of its own: "main:release" checks
    // "main" and "release", and "main:" checks "main" alone. The source is checked even when it is
    // empty, as in ":old".
    auto colon = refspec.find(':');
    if (colon == std::string::npos) return is_safe_ref(refspec);
    auto destination = std::string_view(refspec).substr(colon + 1);
    return is_safe_ref(std::string_view(refspec).substr(0, colon)) && (destination.empty() || is_safe_ref(destination));
}

std::string trimmed_or_empty(const std::optional<std::string>& s) { return s ? core::trim(*s) : std::string(); }

}  // namespace

Fallible<void> fetch(const std::string& project_path, const std::optional<std::string>& remote) {
    if (!is_repo(project_path)) return std::unexpected(not_repo());
    auto cmd = git_command(project_path);
    cmd.arg("fetch");
    // Tested before is_option_like, so that this one dashed value is passed as git's option and
    // not turned away as a bad remote name.
    if (remote && *remote == "--all") {
        cmd.arg("--all");
    } else if (remote && !remote->empty()) {
        if (is_option_like(*remote)) return std::unexpected(bad_remote(*remote));
        cmd.arg(std::string(kEndOfOptions)).arg(*remote);
    }
    auto out = TRY(run_network(cmd));
    if (out.exit_code != 0)
        return std::unexpected(core::say("git.command_failed", "git {command} 失败: {reason}", {remote ? "fetch " + *remote : "fetch", error_text(out)}));
    return {};
}

Fallible<void> pull(const std::string& project_path, const std::optional<std::string>& remote,
                    const std::optional<std::string>& branch, bool rebase) {
    if (!is_repo(project_path)) return std::unexpected(not_repo());
    auto cmd = git_command(project_path);
    cmd.arg("pull");
    if (rebase) cmd.arg("--rebase");
    if (remote && !remote->empty()) {
        if (is_option_like(*remote)) return std::unexpected(bad_remote(*remote));
        // An absent branch passes the remote alone. An empty one passes neither, which leaves the
        // choice to git's configured upstream, as when no remote is given.
        if (!branch) {
            cmd.arg(*remote);
        } else if (!branch->empty()) {
            if (is_option_like(*branch)) return std::unexpected(bad_branch(*branch));
            cmd.arg(*remote).arg(*branch);
        }
    }
    auto out = TRY(run_network(cmd));
    if (out.exit_code != 0) return std::unexpected(core::say("git.pull_failed", "git pull 失败: {reason}", {error_text(out)}));
    return {};
}

Fallible<void> push(const std::string& project_path, const std::optional<std::string>& remote, bool tags,
                    const std::optional<std::string>& refspec) {
    if (!is_repo(project_path)) return std::unexpected(not_repo());
    auto cmd = git_command(project_path);
    cmd.arg("push");
    if (remote) {
        if (is_option_like(*remote)) return std::unexpected(bad_remote(*remote));
        cmd.arg(std::string(kEndOfOptions)).arg(*remote);
        if (refspec) {
            if (!safe_refspec(*refspec)) return std::unexpected(core::say("git.bad_refspec", "非法的 refspec: {refspec}", {*refspec}));
            cmd.arg(*refspec);
        }
    }
    const std::string remote_part = remote ? " " + *remote : "";
    auto out = TRY(run_network(cmd));
    if (out.exit_code != 0)
        return std::unexpected(core::say("git.command_failed", "git {command} 失败: {reason}", {"push" + remote_part + (refspec ? " " + *refspec : ""), error_text(out)}));
    // Tags go in a second push once the first has succeeded. If this one fails the call returns an
    // error although the commits are already on the remote, so an error does not prove that
    // nothing was sent.
    if (!tags) return {};
    auto tag_cmd = git_command(project_path);
    tag_cmd.arg("push").arg("--tags");
    if (remote) tag_cmd.arg(std::string(kEndOfOptions)).arg(*remote);
    auto tag_out = TRY(run_network(tag_cmd));
    if (tag_out.exit_code != 0)
        return std::unexpected(core::say("git.command_failed", "git {command} 失败: {reason}", {"push" + remote_part + " --tags", error_text(tag_out)}));
    return {};
}

// Settles both names, checks them, looks up the refs, and only then asks for commits and files.
// With "main" checked out, remote "origin" and no names given, it compares origin/main with main.
// A log or diff that exits non-zero leaves its list empty and the preview is still returned.
Fallible<GitPushPreview> push_preview(const std::string& project_path, const std::string& remote,
                                      const std::optional<std::string>& local_branch,
                                      const std::optional<std::string>& remote_branch) {
    if (!is_repo(project_path)) return std::unexpected(not_repo());
    GitPushPreview preview;
    preview.local_branch = trimmed_or_empty(local_branch);
    if (preview.local_branch.empty()) {
        preview.local_branch = TRY(current_branch(project_path));
        if (preview.local_branch.empty())
            return std::unexpected(core::say("git.detached_head", "当前处于游离 HEAD（detached），无法确定推送分支"));
    }
    preview.remote_branch = trimmed_or_empty(remote_branch);
    if (preview.remote_branch.empty()) preview.remote_branch = preview.local_branch;
    // The remote name becomes part of a revision range; one beginning with "-" would be an option.
    if (is_option_like(remote)) return std::unexpected(bad_remote(remote));
    const std::string short_remote_ref = remote + "/" + preview.remote_branch;
    if (!is_safe_ref(preview.local_branch)) return std::unexpected(core::say("git.bad_local_branch", "非法的本地分支名: {name}", {preview.local_branch}));
    if (!is_safe_ref(preview.remote_branch)) return std::unexpected(core::say("git.bad_remote_branch", "非法的远端分支名: {name}", {preview.remote_branch}));
    if (!ref_exists(project_path, "refs/heads/" + preview.local_branch))
        return std::unexpected(core::say("git.local_branch_missing", "本地分支不存在: {name}", {preview.local_branch}));
    preview.remote_ref_exists = ref_exists(project_path, "refs/remotes/" + short_remote_ref);

    auto log = read_base_command(project_path);
    // Fields are parted by NUL, which cannot occur in a subject or a name: short hash, subject,
    // author, relative date. parse_log_records reads this output, so the two must change together.
    log.arg("log").arg("--format=%h%x00%s%x00%an%x00%ar").arg("--no-merges");
    if (preview.remote_ref_exists) {
        log.arg(std::string(kEndOfOptions)).arg(short_remote_ref + ".." + preview.local_branch);
    } else {
        // Without a remote ref the range has no lower end; the count keeps a long history out of
        // the preview.
        log.arg(fmt::format("-{}", limits::kPreviewHistoryLimit)).arg(std::string(kEndOfOptions)).arg(preview.local_branch);
    }
    auto log_out = TRY(run_git(log));
    if (log_out.exit_code == 0) preview.commits = parse_log_records(output_text(log_out));

    auto diff = quoting_paths(read_base_command(project_path));
    diff.arg("diff").arg("--name-status").arg("--no-color").arg("--no-ext-diff").arg("--no-textconv").arg(std::string(kEndOfOptions));
    // Compares two end states, not commit by commit, so a file changed and then changed back is
    // not listed. Against the empty tree each file of the branch shows as added. The closing "--"
    // makes git read both arguments as revisions, even where a path has the same name.
    diff.arg(preview.remote_ref_exists ? short_remote_ref : std::string(kEmptyTree)).arg(preview.local_branch).arg("--");
    auto diff_out = TRY(run_git(diff));
    if (diff_out.exit_code == 0) preview.files = parse_name_status(output_text(diff_out));
    return preview;
}

}  // namespace tarnlex::git
