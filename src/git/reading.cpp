/*
 * Each reader builds a git command, runs it through run_git and hands the decoded output to a
 * parser, except show_file_at, which returns the text itself. Readers that take a Trust start from
 * read_command, the others from read_base_command. A run that fails outright is passed up by TRY,
 * while a non-zero exit becomes an empty answer or an error, depending on the reader. get_status
 * alone goes through remembered_status and then adds what is in progress in the repository.
 */
#include "git/reading.h"

#include <algorithm>
#include <fmt/format.h>

#include "core/path_text.h"
#include "core/say.h"
#include "core/text.h"
#include "git/index_refresh.h"
#include "git/limits.h"
#include "git/parsers.h"
#include "git/repository_state.h"
#include "git/runner.h"
#include "git/status_memo.h"

namespace tarnlex::git {
namespace {

// parse_log_records stores the fields in this order and drops a line with fewer than three NULs.
// %s puts the subject on one line, which its line-by-line reading needs.
constexpr std::string_view kLogFormat = "--format=%h%x00%s%x00%an%x00%ar";
// The full refname lets parse_branch_track tell remote branches by their prefix. With nobracket
// the last field reads "ahead 2, behind 1", which splits at the comma into 2 and 1; a leading "["
// would hide the "ahead " it looks for.
constexpr std::string_view kBranchFormat =
    "--format=%(HEAD)%00%(refname)%00%(contents:subject)%00%(upstream:short)%00%(upstream:track,nobracket)";

// ASCII letters, digits and "-._/^~", 1 to 100 bytes: what a commit reference may hold.
bool commit_ref_chars(std::string_view s) {
    // all_of is true for an empty range, so emptiness is tested on its own.
    return !s.empty() && s.size() <= limits::kCommitRefMaxBytes && std::all_of(s.begin(), s.end(), is_ref_char);
}

}  // namespace

Fallible<GitStatus> get_status(const std::string& project_path, Trust trust) {
    if (project_path.empty()) return GitStatus{};
    const auto git_dir = find_git_dir(project_path);
    auto status = TRY(remembered_status(project_path, trust, [&]() -> Fallible<GitStatus> {
        auto cmd = quoting_paths(read_command(project_path, trust));
        // With optional locks on, git status may write the refreshed index back.
        // take_index_refresh stands last in the condition, so it is asked only for a trusted
        // repository whose git folder was found.
        if (trust == Trust::Trusted && git_dir && take_index_refresh(*git_dir)) cmd.set_env("GIT_OPTIONAL_LOCKS", "1");
        // -uall lists the files inside an untracked folder one by one, so untracked_count counts
        // files, not folders.
        auto out = run_git(cmd.arg("status").arg("--porcelain=v1").arg("-b").arg("-uall"));
        if (!out) {
            // The word for "timed out" in the error text is all that sets a time limit apart from
            // other failures; the runner's message must keep it, or a timeout would read as "not a
            // repository".
            if (out.error().find("超时") != std::string::npos) return std::unexpected(out.error());
            return GitStatus{};
        }
        if (out->exit_code != 0) return GitStatus{};
        GitStatus read = parse_status(output_text(*out));
        read.is_repo = true;
        return read;
    }));
    // Read afresh every time: a few files of the git folder.
    if (status.is_repo && git_dir) {
        auto state = read_operation(*git_dir);
        status.operation = std::move(state.operation);
        // For "HEAD (no branch)" parse_status leaves the name empty, and the one from the git
        // folder fills it.
        if (status.detached) status.branch = std::move(state.branch);
    }
    return status;
}

Fallible<std::vector<GitCommit>> get_log(const std::string& project_path, std::optional<std::uint32_t> limit,
                                         const std::optional<std::string>& git_ref) {
    if (project_path.empty() || !is_repo(project_path)) return std::vector<GitCommit>{};
    auto cmd = read_base_command(project_path);
    // No limit gives "-10"; a limit of 0 gives "-0", which lists no commits.
    cmd.arg("log").arg(std::string(kLogFormat)).arg(fmt::format("-{}", limit.value_or(limits::kDefaultLogLimit)));
    cmd.arg("--no-merges");
    if (git_ref) {
        auto ref = core::trim(*git_ref);
        // A reference that is_safe_ref refuses is left out, and the log then starts at HEAD.
        if (is_safe_ref(ref)) cmd.arg(std::string(kEndOfOptions)).arg(ref);
    }
    auto out = TRY(run_git(cmd));
    // A repository without commits also ends here, since git log fails on it.
    if (out.exit_code != 0) return std::vector<GitCommit>{};
    return parse_log_records(output_text(out));
}

Fallible<std::vector<GitFileDiff>> get_diff(const std::string& project_path, const std::optional<std::string>& file_path,
                                            bool staged, Trust trust) {
    if (project_path.empty() || !is_repo(project_path)) return std::vector<GitFileDiff>{};
    auto cmd = quoting_paths(read_command(project_path, trust));
    cmd.arg("diff");
    if (staged) cmd.arg("--cached");
    cmd.arg("--no-color").arg("--no-ext-diff").arg("--no-textconv").arg("-p");
    // Literal pathspecs make a name such as "a*.txt" match that one file instead of acting as a
    // pattern.
    if (file_path && !file_path->empty()) cmd.set_env("GIT_LITERAL_PATHSPECS", "1").arg("--").arg(core::path_from_text(*file_path));
    auto out = TRY(run_git(cmd));
    if (out.exit_code != 0) return std::unexpected(core::say("git.diff_failed", "git diff 失败: {reason}", {error_text(out)}));
    return parse_diff_files(output_text(out));
}

Fallible<std::vector<GitBranch>> list_branches(const std::string& project_path, bool include_remote) {
    if (project_path.empty() || !is_repo(project_path)) return std::vector<GitBranch>{};
    auto cmd = read_base_command(project_path);
    cmd.arg("for-each-ref").arg(std::string(kBranchFormat)).arg("refs/heads");
    if (include_remote) cmd.arg("refs/remotes");
    auto out = TRY(run_git(cmd));
    if (out.exit_code != 0) return std::vector<GitBranch>{};
    return parse_branch_track(output_text(out));
}

Fallible<std::vector<GitFileChange>> commit_files(const std::string& project_path, const std::string& hash) {
    if (!is_repo(project_path)) return std::unexpected(not_repo());
    auto ref = core::trim(hash);
    // A leading "-" would reach git as an option (`--output=<file>` writes a file).
    if (!commit_ref_chars(ref) || is_option_like(ref)) return std::unexpected(std::string(kBadCommitRef));
    auto cmd = quoting_paths(read_base_command(project_path));
    // --root lists the files of a first commit as added, where diff-tree would otherwise print
    // nothing. A merge commit gives an empty list, as neither -m nor -c is passed.
    cmd.arg("diff-tree").arg("--no-commit-id").arg("--name-status").arg("-r").arg("-M").arg("--root").arg("--no-color");
    cmd.arg("--no-ext-diff").arg("--no-textconv");
    cmd.arg(std::string(kEndOfOptions)).arg(ref);
    auto out = TRY(run_git(cmd));
    if (out.exit_code != 0) return std::vector<GitFileChange>{};
    return parse_name_status(output_text(out));
}

Fallible<std::vector<GitFileDiff>> commit_file_diff(const std::string& project_path, const std::string& hash,
                                                    const std::string& file_path, Trust trust) {
    if (!is_repo(project_path)) return std::unexpected(not_repo());
    auto ref = core::trim(hash);
    // is_safe_ref alone does not hold the reference to the shorter commit limit, hence the second
    // test.
    if (!is_safe_ref(ref) || ref.size() > limits::kCommitRefMaxBytes) return std::unexpected(std::string(kBadCommitRef));
    auto path = core::trim(file_path);
    if (path.empty()) return std::unexpected(core::say("git.path_empty", "文件路径为空"));
    auto cmd = quoting_paths(read_command(project_path, trust)).set_env("GIT_LITERAL_PATHSPECS", "1");
    // The empty format drops the commit's own header, leaving the patch. A merge comes as a
    // combined diff, which parse_diff_files reads too.
    cmd.arg("show").arg("--no-color").arg("--no-ext-diff").arg("--no-textconv").arg("--format=").arg("-p").arg(std::string(kEndOfOptions)).arg(ref).arg("--").arg(core::path_from_text(path));
    auto out = TRY(run_git(cmd));
    if (out.exit_code != 0) return std::unexpected(core::say("git.show_failed", "git show 失败: {reason}", {error_text(out)}));
    return parse_diff_files(output_text(out));
}

Fallible<std::string> show_file_at(const std::string& project_path, const std::string& rev, const std::string& path,
                                   Trust trust) {
    if (!is_repo(project_path)) return std::unexpected(not_repo());
    if (is_option_like(rev)) return std::unexpected(std::string(kBadCommitRef));
    // "HEAD~1" and "src/a.c" give "HEAD~1:src/a.c", which git resolves from the top of the work
    // tree.
    auto spec = rev + ":" + core::path_from_text(path);
    auto out = TRY(run_git(read_command(project_path, trust).arg("show").arg("--no-textconv").arg(std::string(kEndOfOptions)).arg(spec)));
    if (out.exit_code == 0) return output_text(out);
    auto err = core::decode_output(out.stderr_bytes);
    // These are git's English messages for a path the revision lacks. The caller gets the same
    // empty string for such a path as for an empty file; other failures, such as an unknown
    // revision, stay errors.
    bool absent = err.find("exists on disk, but not in") != std::string::npos ||
                  err.find("does not exist") != std::string::npos ||
                  (err.find("path") != std::string::npos && err.find("not in") != std::string::npos);
    if (absent) return std::string();
    return std::unexpected(core::say("git.show_spec_failed", "git show {spec} 失败: {reason}", {spec, core::trim(err)}));
}

}  // namespace tarnlex::git
