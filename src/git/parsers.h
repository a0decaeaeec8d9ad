#pragma once
// Git's printed output to records. Pure functions on decoded text: they never fail, and a line
// that does not fit is skipped.
#include <string>
#include <string_view>
#include <vector>

#include "git/records.h"

namespace tarnlex::git {

// `git log --format=%h%x00%s%x00%an%x00%ar`: one commit per line of four NUL-separated fields.
std::vector<GitCommit> parse_log_records(std::string_view text);
// `git for-each-ref` with the five-field format of the branch list.
std::vector<GitBranch> parse_branch_track(std::string_view text);
// `git branch --no-color -v [-a]`: "* name hash subject" lines; the subject is the last commit,
// upstream and counts stay unknown.
std::vector<GitBranch> parse_branch_verbose(std::string_view text);
// A path as git prints it, in core/path_text.h's form: a quoted one loses its quotes and C
// escapes (a name that is not UTF-8 is quoted again in that form), others stay as they are.
std::string unquote_path(std::string_view path);
// A unified diff, one record per "diff --git" file and per "diff --cc" of a conflicted one, each
// cut at the first hunk past the limit.
std::vector<GitFileDiff> parse_diff_files(std::string_view text);
// `git status --porcelain=v1 -b`: the branch header and the file entries (is_repo stays false);
// an unmerged entry is a "conflict", never staged.
GitStatus parse_status(std::string_view text);
// `git diff-tree --name-status` or `git diff --name-status`: status letter and the last path, unquoted.
std::vector<GitFileChange> parse_name_status(std::string_view text);
// `git remote -v`: one remote per fetch line.
std::vector<GitRemote> parse_remotes(std::string_view text);

// The notice that ends a file's diff text once the rest of its hunks are dropped.
inline constexpr std::string_view kDiffCutNotice = "\n... [diff 过大，余下 hunk 已截断；如需查看完整改动请用外部工具]\n";

}  // namespace tarnlex::git
