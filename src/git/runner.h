#pragma once
// Local git through the `git` executable, the trusted-projects list, and reads that start nothing
// of the repository's own.
// Its files in detail: docs/ARCHITECTURE.md, "Areas in detail".
//
// Local git: runs the `git` executable in a project folder through the core child runner and
// reads what it prints. No git library, no shell, no state kept between runs but the filter
// drivers' list; every value from the front-end reaches git as one argument and never as an
// option.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/child_process.h"
#include "core/error.h"
#include "core/say.h"
#include "core/text.h"

namespace tarnlex::git {

// What a finished git run gives back; a non-zero exit is not an error of the runner.
struct GitRunOutput {
    std::string stdout_bytes;
    std::string stderr_bytes;
    std::uint32_t exit_code = 0;
};

// `git -c core.quotepath=false -c core.fsmonitor=false` in the project folder with the repaired
// PATH; the caller appends the sub-command and its arguments. A repository's fsmonitor is a
// program of its config, run by status and diff: never ours to start.
core::Command git_command(const std::string& project_path);

// git_command for any read, trusted repository or not: what the repository's configuration
// would start on a read stays off. log.showSignature makes log and show run gpg.program (or the
// ssh/x509 one) on every signed commit; a hooks path of /dev/null keeps the index refresh of
// status from running post-index-change; and no transport is allowed, so the lazy fetch of a
// partial clone's missing object runs no core.sshCommand, remote helper or ext:: command. A
// pager starts only on a terminal, which git never has here.
core::Command read_base_command(const std::string& project_path);

// The command with paths printed C-quoted, every byte past ASCII escaped: a name that is not UTF-8
// then reaches the parsers whole instead of through the decoding of the output's text. Every read
// whose output names files runs so.
core::Command quoting_paths(core::Command cmd);

// Whether the user trusts the repository's own configuration to run programs (see trust.h).
enum class Trust { Untrusted, Trusted };
// read_base_command, where the repository is not trusted also with every filter driver its
// configuration names blanked (status and diff run clean filters on changed files). Reads that
// show content or compare trees pass --no-ext-diff --no-textconv themselves.
core::Command read_command(const std::string& project_path, Trust trust);

// Runs to exit or to the limit; at the limit git's process group is killed and reaped before the
// error "git 命令超时 ({}s)" is returned.
Fallible<GitRunOutput> run_with_timeout(const core::Command& cmd, std::uint64_t seconds);
// run_with_timeout with the ordinary ten seconds.
Fallible<GitRunOutput> run_git(const core::Command& cmd);

// True when `git rev-parse --is-inside-work-tree` exits 0; never fails.
bool is_repo(const std::string& project_path);
// The short name of HEAD's branch, during a rebase the branch being rebased; empty outside a
// repository or on a detached HEAD.
Fallible<std::string> current_branch(const std::string& project_path);
// An ASCII letter, digit or one of "-._/^~": what reference names from the front-end may hold.
inline bool is_ref_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '/' || c == '_' || c == '^' || c == '~';
}
// 1 to 200 ASCII letters, digits and "-._/^~", not beginning with "-".
bool is_safe_ref(std::string_view text);
using core::is_option_like;
// Empty after trimming white space.
inline bool is_blank(std::string_view text) { return core::trim(text).empty(); }

// Standard error decoded and trimmed: the text every failure message carries.
std::string error_text(const GitRunOutput& out);
// Standard output decoded.
std::string output_text(const GitRunOutput& out);

// The refusal of a folder outside a work tree.
inline std::string not_repo() { return core::say("git.not_repo", "当前目录不是 Git 仓库"); }
// Ends git's options so a value that follows is never read as one.
inline constexpr std::string_view kEndOfOptions = "--end-of-options";

}  // namespace tarnlex::git
