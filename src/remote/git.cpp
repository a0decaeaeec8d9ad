// Remote git: the runner, the work-tree test, and the reading commands.
#include "remote/git.h"

#include <algorithm>
#include <fmt/format.h>

#include "core/path_text.h"
#include "core/say.h"
#include "core/strict_base64.h"
#include "core/text.h"
#include "git/limits.h"
#include "git/parsers.h"
#include "git/reading.h"
#include "git/repository_state.h"
#include "git/runner.h"
#include "ssh/quote.h"

namespace tarnlex::remote {

using ssh::shell_quote;

std::string base64_pipe(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto word = shell_quote(core::base64::encode({bytes, text.size()}));
    return fmt::format("(printf %s {0} | base64 -d 2>/dev/null || printf %s {0} | openssl base64 -d -A)", word);
}

namespace {

// quote_paths: every byte past ASCII of a path printed as an escape, so a name reaches the parser
// whole, whatever the bytes.
std::string sent_line(std::string_view line, bool quote_paths) {
    constexpr std::string_view kGit = "git ";
    if (!line.starts_with(kGit)) return std::string(line);
    // No optional locks (an environment variable, which a git older than the option ignores): the
    // view's reads never hold index.lock while the user's git on the host writes.
    return fmt::format("GIT_OPTIONAL_LOCKS=0 git -c core.quotepath={} {}", quote_paths, line.substr(kGit.size()));
}

git::GitRunOutput as_run(ssh::ExecBytes out) {
    // No status reported (-1) stays a failure.
    return git::GitRunOutput{std::move(out.stdout_bytes), std::move(out.stderr_bytes), static_cast<std::uint32_t>(out.exit_code)};
}

// A run that ended with status 0, else git's trimmed standard error ("exit {}: {}" when empty).
Result<ssh::ExecOutput> succeeded(ssh::ExecOutput out) {
    if (out.exit_code == 0) return out;
    auto err = core::trim(out.stderr_text);
    if (!err.empty()) return std::unexpected(AppError::custom(std::move(err)));
    return std::unexpected(AppError::custom(fmt::format("exit {}: {}", out.exit_code, core::trim(out.stdout_text))));
}

// succeeded, for a run read as bytes: its standard error decoded as local git's is.
Result<git::GitRunOutput> run_succeeded(git::GitRunOutput out) {
    if (out.exit_code == 0) return out;
    if (auto err = git::error_text(out); !err.empty()) return std::unexpected(AppError::custom(std::move(err)));
    return std::unexpected(AppError::custom(
        fmt::format("exit {}: {}", static_cast<std::int32_t>(out.exit_code), core::trim(git::output_text(out)))));
}

// A shell fragment for the work tree: the entries of kOperationEntries its repository folder
// holds, one a line, then each of kHeadNameFiles there as "<file>=<its first line>".
std::string operation_probe() {
    std::string entries, files;
    for (const auto entry : git::kOperationEntries) entries += " " + shell_quote(entry);
    for (const auto file : git::kHeadNameFiles) files += " " + shell_quote(file);
    return fmt::format("d=$({}) && for p in{}; do [ -e \"$d/$p\" ] && printf '%s\\n' \"$p\"; done; "
                       "for f in{}; do [ -f \"$d/$f\" ] && printf '%s=%s\\n' \"$f\" \"$(head -n 1 \"$d/$f\")\"; done; true",
                       sent_line("git rev-parse --absolute-git-dir", false), entries, files);
}

// What operation_probe printed, decided as for a repository on this machine.
git::OperationState parse_operation(std::string_view printed) {
    std::vector<std::string_view> lines;
    for (std::size_t at = 0; at < printed.size();) {
        const auto end = std::min(printed.find('\n', at), printed.size());
        lines.push_back(printed.substr(at, end - at));
        at = end + 1;
    }
    return git::operation_from(
        [&](std::string_view entry) { return std::find(lines.begin(), lines.end(), entry) != lines.end(); },
        [&](std::string_view file) {
            for (auto line : lines)
                if (line.size() > file.size() && line.starts_with(file) && line[file.size()] == '=') return core::trim(line.substr(file.size() + 1));
            return std::string();
        });
}

}  // namespace

std::string git_line(std::string_view line) { return sent_line(line, false); }

Result<ssh::ExecOutput> run_git(const RemoteRepo& repo, std::string_view line) {
    return core::as_result(ssh::exec_in_dir(repo.pool, repo.host_id, repo.project, git_line(line)));
}

Result<git::GitRunOutput> run_git_naming_files(const RemoteRepo& repo, std::string_view line) {
    return as_run(TRY(core::as_result(ssh::exec_bytes_in_dir(repo.pool, repo.host_id, repo.project, sent_line(line, true)))));
}

Result<ssh::ExecOutput> run_git_checked(const RemoteRepo& repo, std::string_view line) {
    return succeeded(TRY(run_git(repo, line)));
}

Result<bool> git_work_tree(const RemoteRepo& repo) {
    auto out = TRY(run_git(repo, "git rev-parse --is-inside-work-tree"));
    return out.exit_code == 0;
}

Result<void> git_require_work_tree(const RemoteRepo& repo) {
    if (!TRY(git_work_tree(repo))) return std::unexpected(AppError::custom(git::not_repo()));
    return {};
}

Result<std::string> git_current_branch(const RemoteRepo& repo) {
    if (!TRY(git_work_tree(repo))) return std::string();
    auto out = TRY(run_git(repo, "git symbolic-ref --short HEAD"));
    if (out.exit_code == 0) return core::trim(out.stdout_text);
    // A detached HEAD names no branch, but during a rebase the branch being rebased, as the status.
    auto probe = TRY(run_git(repo, operation_probe()));
    return parse_operation(probe.stdout_text).branch;
}

Result<std::string> git_show_file(const RemoteRepo& repo, const std::string& rev, const std::string& path) {
    if (core::is_option_like(rev)) return std::unexpected(AppError::custom(std::string(git::kBadCommitRef)));
    TRY(git_require_work_tree(repo));
    // The path as the status listed it, back to its bytes; the content decoded as local git's is.
    const auto spec = rev + ":" + core::path_from_text(path);
    auto out = TRY(run_git_naming_files(repo, "git show --no-textconv " + shell_quote(spec)));
    if (out.exit_code == 0) return git::output_text(out);
    const auto err = git::error_text(out);
    if (err.find("exists on disk, but not in") != std::string::npos || err.find("does not exist") != std::string::npos)
        return std::string();
    return std::unexpected(AppError::custom(core::say("git.show_spec_failed", "git show {spec} 失败: {reason}", {rev + ":" + path, err})));
}

Result<git::GitStatus> git_status(const RemoteRepo& repo) {
    if (repo.project.empty()) return git::GitStatus{};
    // The view asks for the status all the time: one exchange and, when it succeeds, the status
    // and the look into the repository folder. The work-tree test runs only after a failed
    // status, a folder that is missing or no work tree printing the marker instead.
    constexpr std::string_view kNotWorkTree = "__NOT_A_WORK_TREE__";
    // A status that succeeded is followed by a NUL and what the repository is in the middle of.
    const auto line = fmt::format("cd {0} 2>/dev/null || {{ echo {1}; exit 1; }}; {2} && {{ printf '\\0'; {4}; exit 0; }}; s=$?; {3} "
                                  ">/dev/null 2>&1 || {{ echo {1}; exit 1; }}; exit $s",
                                  ssh::quote_remote_path(repo.project), kNotWorkTree, sent_line("git status --porcelain=v1 -b", true),
                                  git_line("git rev-parse --is-inside-work-tree"), operation_probe());
    auto out = as_run(TRY(core::as_result(ssh::exec_capture_bytes(repo.pool, repo.host_id, line))));
    if (out.exit_code != 0 && core::trim(out.stdout_bytes) == kNotWorkTree) return git::GitStatus{};
    const auto printed = TRY(run_succeeded(std::move(out)));
    const auto text = git::output_text(printed);
    const auto cut = std::min(text.find('\0'), text.size());
    auto status = git::parse_status(std::string_view(text).substr(0, cut));
    status.is_repo = true;
    const auto state = parse_operation(std::string_view(text).substr(std::min(cut + 1, text.size())));
    status.operation = state.operation;
    if (status.detached) status.branch = state.branch;
    return status;
}

Result<std::vector<git::GitCommit>> git_log(const RemoteRepo& repo, std::optional<std::uint32_t> limit,
                                            const std::optional<std::string>& git_ref) {
    if (repo.project.empty() || !TRY(git_work_tree(repo))) return std::vector<git::GitCommit>{};
    auto line = fmt::format("git log {} {} --no-merges", shell_quote(kRemoteLogFormat),
                            shell_quote(fmt::format("-{}", limit.value_or(git::limits::kDefaultLogLimit))));
    if (git_ref) {
        // A reference git could read as an option, or any odd one, is left out: the log of HEAD.
        if (auto ref = core::trim(*git_ref); git::is_safe_ref(ref)) line += " " + shell_quote(ref);
    }
    auto out = TRY(run_git(repo, line));
    if (out.exit_code != 0) return std::vector<git::GitCommit>{};
    return git::parse_log_records(out.stdout_text);
}

Result<std::vector<git::GitFileDiff>> git_diff(const RemoteRepo& repo, const std::optional<std::string>& file_path,
                                               bool staged) {
    if (repo.project.empty() || !TRY(git_work_tree(repo))) return std::vector<git::GitFileDiff>{};
    // A literal pathspec: "[x].txt" names that file alone.
    std::string line = "git --literal-pathspecs diff";
    if (staged) line += " --cached";
    line += " --no-color --stat=200 -p";
    if (file_path && !file_path->empty()) line += " -- " + shell_quote(core::path_from_text(*file_path));
    auto out = TRY(run_git_naming_files(repo, line));
    if (out.exit_code != 0) return std::unexpected(AppError::custom(core::say("git.diff_failed", "git diff 失败: {reason}", {git::error_text(out)})));
    return git::parse_diff_files(git::output_text(out));
}

Result<std::vector<git::GitBranch>> git_branches(const RemoteRepo& repo, bool include_remote) {
    if (repo.project.empty() || !TRY(git_work_tree(repo))) return std::vector<git::GitBranch>{};
    auto out = TRY(run_git_checked(repo, include_remote ? "git branch --no-color -v -a" : "git branch --no-color -v"));
    return git::parse_branch_verbose(out.stdout_text);
}

Result<std::vector<git::GitRemote>> git_remotes(const RemoteRepo& repo) {
    if (!TRY(git_work_tree(repo))) return std::vector<git::GitRemote>{};
    auto out = TRY(run_git_checked(repo, "git remote -v"));
    return git::parse_remotes(out.stdout_text);
}

namespace {

// A commit reference as the history gives it: a safe reference name no longer than a hash's text.
bool commit_ref(std::string_view ref) { return git::is_safe_ref(ref) && ref.size() <= git::limits::kCommitRefMaxBytes; }

}  // namespace

Result<std::vector<git::GitFileChange>> git_commit_files(const RemoteRepo& repo, const std::string& hash) {
    auto ref = core::trim(hash);
    if (!commit_ref(ref)) return std::unexpected(AppError::custom(std::string(git::kBadCommitRef)));
    TRY(git_require_work_tree(repo));
    // No external diff or text conversion: the listing starts no program the repository names.
    auto out = TRY(run_git_naming_files(repo, "git diff-tree --no-commit-id --name-status -r -M --root --no-color --no-ext-diff "
                                              "--no-textconv " + shell_quote(ref)));
    if (out.exit_code != 0) return std::vector<git::GitFileChange>{};
    return git::parse_name_status(git::output_text(out));
}

Result<std::vector<git::GitFileDiff>> git_commit_file_diff(const RemoteRepo& repo, const std::string& hash,
                                                           const std::string& file_path) {
    auto ref = core::trim(hash);
    if (!commit_ref(ref)) return std::unexpected(AppError::custom(std::string(git::kBadCommitRef)));
    auto path = core::trim(file_path);
    if (path.empty()) return std::unexpected(AppError::custom(core::say("git.path_empty", "文件路径为空")));
    TRY(git_require_work_tree(repo));
    auto out = TRY(run_git_naming_files(repo, fmt::format("git --literal-pathspecs show --no-color --no-ext-diff --no-textconv --format= -p {} -- {}",
                                                          shell_quote(ref), shell_quote(core::path_from_text(path)))));
    if (out.exit_code != 0)
        return std::unexpected(AppError::custom(core::say("git.show_failed", "git show 失败: {reason}", {git::error_text(out)})));
    return git::parse_diff_files(git::output_text(out));
}

}  // namespace tarnlex::remote
