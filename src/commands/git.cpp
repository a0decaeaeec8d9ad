// The local git commands: each body runs its git work on the blocking pool and answers the git
// records, null, a string, or git's message.
#include <exception>

#include "commands/groups.h"
#include "git/changing.h"
#include "git/reading.h"
#include "git/runner.h"
#include "git/sync.h"
#include "ipc/registrar.h"

namespace tarnlex::commands {
namespace {

// The work of one command; a job that throws fails with the fixed git text instead of the
// dispatcher's generic one.
template <class F>
auto git_job(F&& work) -> decltype(work()) {
    try {
        return work();
    } catch (const std::exception& e) {
        return std::unexpected(std::string("git 任务执行失败: ") + e.what());
    }
}

}  // namespace

void register_git_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    using OptStr = std::optional<std::string>;
    using Paths = std::vector<std::string>;

    reg.async("get_git_status", args(str("projectPath")),
              [](const std::string& p) { return git_job([&] { return git::get_status(p); }); });
    reg.async("get_git_log", args(str("projectPath"), opt_u32("limit"), opt_str("gitRef")),
              [](const std::string& p, std::optional<std::uint32_t> limit, const OptStr& ref) {
                  return git_job([&] { return git::get_log(p, limit, ref); });
              });
    reg.async("get_git_diff", args(str("projectPath"), opt_str("filePath"), opt_bool("staged")),
              [](const std::string& p, const OptStr& file, std::optional<bool> staged) {
                  return git_job([&] { return git::get_diff(p, file, staged.value_or(false)); });
              });
    reg.async("list_git_branches", args(str("projectPath"), opt_bool("includeRemote")),
              [](const std::string& p, std::optional<bool> remote) {
                  return git_job([&] { return git::list_branches(p, remote.value_or(false)); });
              });
    reg.async("git_stage_files", args(str("projectPath"), strs("paths")),
              [](const std::string& p, const Paths& paths) { return git_job([&] { return git::stage_files(p, paths); }); });
    reg.async("git_unstage_files", args(str("projectPath"), strs("paths")),
              [](const std::string& p, const Paths& paths) { return git_job([&] { return git::unstage_files(p, paths); }); });
    reg.async("git_commit", args(str("projectPath"), str("message")),
              [](const std::string& p, const std::string& message) { return git_job([&] { return git::commit(p, message); }); });
    reg.async("git_apply_patch", args(str("projectPath"), str("patch"), opt_bool("reverse"), opt_bool("toWorktree")),
              [](const std::string& p, const std::string& patch, std::optional<bool> reverse, std::optional<bool> worktree) {
                  return git_job([&] { return git::apply_patch(p, patch, reverse.value_or(false), worktree.value_or(false)); });
              });
    reg.async("git_discard_files", args(str("projectPath"), strs("paths")),
              [](const std::string& p, const Paths& paths) { return git_job([&] { return git::discard_files(p, paths); }); });
    reg.async("git_push", args(str("projectPath"), opt_str("remote"), opt_bool("tags"), opt_str("refspec")),
              [](const std::string& p, const OptStr& remote, std::optional<bool> tags, const OptStr& refspec) {
                  return git_job([&] { return git::push(p, remote, tags.value_or(false), refspec); });
              });
    reg.async("git_file_at_head", args(str("projectPath"), str("pathRel")),
              [](const std::string& p, const std::string& path) { return git_job([&] { return git::show_file_at(p, "HEAD", path); }); });
    reg.async("git_file_at_rev", args(str("projectPath"), str("rev"), str("pathRel")),
              [](const std::string& p, const std::string& rev, const std::string& path) {
                  return git_job([&] { return git::show_file_at(p, rev, path); });
              });
    reg.async("git_commit_files", args(str("projectPath"), str("hash")),
              [](const std::string& p, const std::string& hash) { return git_job([&] { return git::commit_files(p, hash); }); });
    reg.async("git_commit_file_diff", args(str("projectPath"), str("hash"), str("filePath")),
              [](const std::string& p, const std::string& hash, const std::string& file) {
                  return git_job([&] { return git::commit_file_diff(p, hash, file); });
              });
    reg.async("git_list_remotes", args(str("projectPath")),
              [](const std::string& p) { return git_job([&] { return git::list_remotes(p); }); });
    reg.async("git_add_remote", args(str("projectPath"), str("name"), str("url")),
              [](const std::string& p, const std::string& name, const std::string& url) {
                  return git_job([&] { return git::add_remote(p, name, url); });
              });
    reg.async("git_remove_remote", args(str("projectPath"), str("name")),
              [](const std::string& p, const std::string& name) { return git_job([&] { return git::remove_remote(p, name); }); });
    reg.async("git_rename_remote", args(str("projectPath"), str("oldName"), str("newName")),
              [](const std::string& p, const std::string& old_name, const std::string& new_name) {
                  return git_job([&] { return git::rename_remote(p, old_name, new_name); });
              });
    reg.async("git_set_remote_url", args(str("projectPath"), str("name"), str("url")),
              [](const std::string& p, const std::string& name, const std::string& url) {
                  return git_job([&] { return git::set_remote_url(p, name, url); });
              });
    reg.async("git_set_branch_upstream", args(str("projectPath"), str("branch"), opt_str("upstream")),
              [](const std::string& p, const std::string& branch, const OptStr& upstream) {
                  return git_job([&] { return git::set_branch_upstream(p, branch, upstream); });
              });
    reg.async("git_push_preview", args(str("projectPath"), str("remote"), opt_str("localBranch"), opt_str("remoteBranch")),
              [](const std::string& p, const std::string& remote, const OptStr& local, const OptStr& remote_branch) {
                  return git_job([&] { return git::push_preview(p, remote, local, remote_branch); });
              });
    reg.async("git_current_branch", args(str("projectPath")),
              [](const std::string& p) { return git_job([&] { return git::current_branch(p); }); });
    reg.async("git_checkout_branch", args(str("projectPath"), str("name"), opt_bool("force")),
              [](const std::string& p, const std::string& name, std::optional<bool> force) {
                  return git_job([&] { return git::checkout_branch(p, name, force.value_or(false)); });
              });
    reg.async("git_create_branch", args(str("projectPath"), str("name"), opt_str("startPoint"), opt_bool("checkout")),
              [](const std::string& p, const std::string& name, const OptStr& start, std::optional<bool> checkout) {
                  return git_job([&] { return git::create_branch(p, name, start, checkout.value_or(false)); });
              });
    reg.async("git_delete_branch", args(str("projectPath"), str("name"), opt_bool("force")),
              [](const std::string& p, const std::string& name, std::optional<bool> force) {
                  return git_job([&] { return git::delete_branch(p, name, force.value_or(false)); });
              });
    reg.async("git_rename_branch", args(str("projectPath"), opt_str("old"), str("newName")),
              [](const std::string& p, const OptStr& old_name, const std::string& new_name) {
                  return git_job([&] { return git::rename_branch(p, old_name, new_name); });
              });
    reg.async("git_fetch", args(str("projectPath"), opt_str("remote")),
              [](const std::string& p, const OptStr& remote) { return git_job([&] { return git::fetch(p, remote); }); });
    reg.async("git_pull", args(str("projectPath"), opt_str("remote"), opt_str("branch"), opt_bool("rebase")),
              [](const std::string& p, const OptStr& remote, const OptStr& branch, std::optional<bool> rebase) {
                  return git_job([&] { return git::pull(p, remote, branch, rebase.value_or(false)); });
              });
}

}  // namespace tarnlex::commands
