// Listing, adding, removing, renaming and re-pointing remotes.
#include "core/say.h"
#include "core/text.h"
#include "git/changing.h"
#include "git/parsers.h"
#include "git/runner.h"

namespace tarnlex::git {
namespace {


// `git remote <verb> --end-of-options <values...>` after the repository test.
Fallible<void> run_remote(const std::string& project_path, const char* verb, std::initializer_list<const std::string*> values,
                          const std::string& failure_prefix) {
    // Built on git_command rather than read_base_command, because these verbs write the
    // repository's configuration and refs, and the read command turns hooks and transports off.
    auto cmd = git_command(project_path);
    // The marker goes after the verb and before the first value: name "origin" and URL
    // "../lib.git" give `git remote add --end-of-options origin ../lib.git`. Values keep the
    // caller's order, which git reads by position.
    cmd.arg("remote").arg(verb).arg(std::string(kEndOfOptions));
    for (const auto* v : values) cmd.arg(*v);
    // TRY hands on a failed start, a timeout or a signal with the runner's own text; the prefix is
    // put only before what git printed for a non-zero exit.
    auto out = TRY(run_git(cmd));
    if (out.exit_code != 0) return std::unexpected(failure_prefix + error_text(out));
    return {};
}

}  // namespace

std::string bad_remote(const std::string& name) { return core::say("git.bad_remote", "非法的远程名称: {name}", {name}); }

Fallible<std::vector<GitRemote>> list_remotes(const std::string& project_path) {
    // Outside a repository the answer is an empty list, not the not_repo() error the changing
    // functions give.
    if (!is_repo(project_path)) return std::vector<GitRemote>{};
    auto out = TRY(run_git(read_base_command(project_path).arg("remote").arg("-v")));
    // A non-zero exit also reads as no remotes, while a timeout of this run reaches the caller as
    // an error.
    if (out.exit_code != 0) return std::vector<GitRemote>{};
    return parse_remotes(output_text(out));
}

Fallible<void> add_remote(const std::string& project_path, const std::string& name, const std::string& url) {
    if (!is_repo(project_path)) return std::unexpected(not_repo());
    if (is_blank(name) || is_blank(url)) return std::unexpected(core::say("git.remote_fields_empty", "远程名称和 URL 均不能为空"));
    if (is_option_like(name)) return std::unexpected(bad_remote(name));
    if (is_option_like(url)) return std::unexpected(core::say("git.bad_remote_url", "非法的远程 URL: {url}", {url}));
    return run_remote(project_path, "add", {&name, &url}, "git remote add 失败: ");
}

// git also deletes the remote's tracking branches and its settings with it, so this does more than
// drop a URL.
Fallible<void> remove_remote(const std::string& project_path, const std::string& name) {
    if (!is_repo(project_path)) return std::unexpected(not_repo());
    if (is_blank(name)) return std::unexpected(core::say("git.remote_empty", "远程名称不能为空"));
    if (is_option_like(name)) return std::unexpected(bad_remote(name));
    return run_remote(project_path, "remove", {&name}, "git remote remove 失败: ");
}

Fallible<void> rename_remote(const std::string& project_path, const std::string& old_name, const std::string& new_name) {
    if (!is_repo(project_path)) return std::unexpected(not_repo());
    if (is_blank(old_name) || is_blank(new_name)) return std::unexpected(core::say("git.remote_empty", "远程名称不能为空"));
    // Each name is tested by itself so that the message shows the one that was refused.
    if (is_option_like(old_name)) return std::unexpected(bad_remote(old_name));
    if (is_option_like(new_name)) return std::unexpected(bad_remote(new_name));
    return run_remote(project_path, "rename", {&old_name, &new_name}, "git remote rename 失败: ");
}

// The remote must already exist, or git exits non-zero. Only the fetch URL is replaced; a
// separately configured push URL stays as it was.
Fallible<void> set_remote_url(const std::string& project_path, const std::string& name, const std::string& url) {
    if (!is_repo(project_path)) return std::unexpected(not_repo());
    if (is_blank(name) || is_blank(url)) return std::unexpected(core::say("git.remote_fields_empty", "远程名称和 URL 均不能为空"));
    if (is_option_like(name)) return std::unexpected(bad_remote(name));
    if (is_option_like(url)) return std::unexpected(core::say("git.bad_remote_url", "非法的远程 URL: {url}", {url}));
    return run_remote(project_path, "set-url", {&name, &url}, "git remote set-url 失败: ");
}

}  // namespace tarnlex::git
