#pragma once
// Git in a project on a host: one exec per git line over the host's pooled connection, in the
// project folder, answering the records of local git. Every caller value reaches the host as one
// single-quoted word; a commit message or patch travels as Base64 piped into git; a remote,
// branch or revision that git would read as an option is refused before any remote step.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "git/records.h"
#include "git/runner.h"
#include "ssh/file_io.h"
#include "ssh/pool.h"

namespace tarnlex::remote {

// A project folder on a host: absolute, or starting "~/" or "$HOME/".
struct RemoteRepo {
    ssh::SshConnectionPool& pool;
    std::string host_id;
    std::string project;
};

// --- The shared operations. ---

// Abbreviated hash, subject, author and relative date, NUL-separated: git::parse_log_records.
inline constexpr std::string_view kRemoteLogFormat = "--format=%h%x00%s%x00%an%x00%ar";

// A shell fragment printing text's bytes: its Base64 (written twice) decoded by base64, else openssl.
std::string base64_pipe(std::string_view text);
// A line starting "git " as sent: "git -c core.quotepath=false ..."; other lines unchanged.
std::string git_line(std::string_view line);
// The line in the project folder; a failure of the exec itself is the pool's message.
Result<ssh::ExecOutput> run_git(const RemoteRepo& repo, std::string_view line);
// A git line in the project folder whose output is read as local git's: every path printed
// C-quoted and the host's bytes decoded as local git's are, so a name that is not UTF-8 comes
// back in core/path_text.h's form and a file's text as local git gives it.
Result<git::GitRunOutput> run_git_naming_files(const RemoteRepo& repo, std::string_view line);
// run_git, with a non-zero exit turned into git's trimmed standard error ("exit {}: {}" when empty).
Result<ssh::ExecOutput> run_git_checked(const RemoteRepo& repo, std::string_view line);
// Whether the folder is a git work tree; a failed exec (a host not connected) is the pool's message.
Result<bool> git_work_tree(const RemoteRepo& repo);
// git_work_tree, with a folder outside a work tree refused ("当前目录不是 Git 仓库").
Result<void> git_require_work_tree(const RemoteRepo& repo);
// HEAD's branch; empty outside a work tree or on a detached HEAD.
Result<std::string> git_current_branch(const RemoteRepo& repo);
// The file at rev (untouched; one starting "-" refused); empty when it did not exist there.
Result<std::string> git_show_file(const RemoteRepo& repo, const std::string& rev, const std::string& path);

// --- The commands. ---

Result<git::GitStatus> git_status(const RemoteRepo& repo);
Result<std::vector<git::GitCommit>> git_log(const RemoteRepo& repo, std::optional<std::uint32_t> limit,
                                            const std::optional<std::string>& git_ref);
Result<std::vector<git::GitFileDiff>> git_diff(const RemoteRepo& repo, const std::optional<std::string>& file_path,
                                               bool staged);
Result<std::vector<git::GitBranch>> git_branches(const RemoteRepo& repo, bool include_remote);
Result<void> git_stage(const RemoteRepo& repo, const std::vector<std::string>& paths);
Result<void> git_unstage(const RemoteRepo& repo, const std::vector<std::string>& paths);
// To the index unless to_worktree; hunks without context accepted.
Result<void> git_apply_patch(const RemoteRepo& repo, const std::string& patch, bool reverse, bool to_worktree);
// The new commit's short hash; empty when git cannot name it after a commit that succeeded.
Result<std::string> git_commit(const RemoteRepo& repo, const std::string& message);
Result<void> git_push(const RemoteRepo& repo, const std::optional<std::string>& remote, bool tags,
                      const std::optional<std::string>& refspec);
Result<void> git_checkout(const RemoteRepo& repo, const std::string& name, bool force);
Result<void> git_create_branch(const RemoteRepo& repo, const std::string& name,
                               const std::optional<std::string>& start_point, bool checkout);
Result<void> git_delete_branch(const RemoteRepo& repo, const std::string& name, bool force);
Result<void> git_rename_branch(const RemoteRepo& repo, const std::optional<std::string>& old_name,
                               const std::string& new_name);
Result<void> git_fetch(const RemoteRepo& repo, const std::optional<std::string>& remote);
Result<void> git_pull(const RemoteRepo& repo, const std::optional<std::string>& remote,
                      const std::optional<std::string>& branch, bool rebase);
Result<std::vector<git::GitRemote>> git_remotes(const RemoteRepo& repo);
// The paths back to HEAD, in the index and the working tree.
Result<void> git_discard(const RemoteRepo& repo, const std::vector<std::string>& paths);
// The files a commit changed (empty when git cannot list them), and one file's diff in it.
Result<std::vector<git::GitFileChange>> git_commit_files(const RemoteRepo& repo, const std::string& hash);
Result<std::vector<git::GitFileDiff>> git_commit_file_diff(const RemoteRepo& repo, const std::string& hash,
                                                           const std::string& file_path);
Result<void> git_add_remote(const RemoteRepo& repo, const std::string& name, const std::string& url);
Result<void> git_remove_remote(const RemoteRepo& repo, const std::string& name);
Result<void> git_rename_remote(const RemoteRepo& repo, const std::string& old_name, const std::string& new_name);
Result<void> git_set_remote_url(const RemoteRepo& repo, const std::string& name, const std::string& url);
// Sets the branch's upstream (HEAD's when the branch is blank), or removes it when upstream is absent or blank.
Result<void> git_set_branch_upstream(const RemoteRepo& repo, const std::string& branch,
                                     const std::optional<std::string>& upstream);
// What a push of local_branch to remote/remote_branch would send, from the host's refs only.
Result<git::GitPushPreview> git_push_preview(const RemoteRepo& repo, const std::string& remote,
                                             const std::optional<std::string>& local_branch,
                                             const std::optional<std::string>& remote_branch);

}  // namespace tarnlex::remote
