// Git in a project on a remote host: thin declarations over src/remote/git.h.
#include "commands/groups.h"
#include "ipc/registrar.h"
#include "remote/git.h"

namespace tarnlex::commands {

// The handlers share one shape: they build a Repo from pool, host id and project path for a single
// call and hand it to a function of src/remote/git.h, keeping nothing between calls. Entries in
// args line up by position with the lambda's parameters, so a new parameter goes in the same place
// in both. A flag left out becomes false here, while an optional string or number is passed on
// still empty, which leaves its default to the git function.
void register_remote_git_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    using ssh::SshConnectionPool;
    using OptStr = std::optional<std::string>;
    using OptBool = std::optional<bool>;
    using Paths = std::vector<std::string>;
    using Repo = remote::RemoteRepo;
    using S = const std::string&;
    // Makes a fresh parameter description for each command. It does not fetch a connection pool;
    // the handler receives that as pl when the command runs.
    auto pool = [] { return shared<SshConnectionPool>("pool"); };

    // The lambda's return type is deduced, so changing what git_work_tree returns also changes
    // what the command answers. The same goes for the other handlers here.
    reg.async("remote_is_git_repo", args(pool(), str("hostId"), str("projectPath")),
              [](SshConnectionPool& pl, S h, S p) { return remote::git_work_tree(Repo{pl, h, p}); });
    reg.async("remote_git_status", args(pool(), str("hostId"), str("projectPath")),
              [](SshConnectionPool& pl, S h, S p) { return remote::git_status(Repo{pl, h, p}); });
    // Neither limit nor gitRef gets a default here: without them git_log receives two empty
    // optionals and decides how much to list and from where.
    reg.async("remote_git_log", args(pool(), str("hostId"), str("projectPath"), opt_u32("limit"), opt_str("gitRef")),
              [](SshConnectionPool& pl, S h, S p, std::optional<std::uint32_t> limit, const OptStr& ref) {
                  return remote::git_log(Repo{pl, h, p}, limit, ref);
              });
    // Without staged the call asks for the diff with staged = false. A missing filePath stays an
    // empty optional and is not turned into an empty string.
    reg.async("remote_git_diff", args(pool(), str("hostId"), str("projectPath"), opt_str("filePath"), opt_bool("staged")),
              [](SshConnectionPool& pl, S h, S p, const OptStr& file, OptBool staged) {
                  return remote::git_diff(Repo{pl, h, p}, file, staged.value_or(false));
              });
    // Remote branches have to be asked for: leaving out includeRemote gives false.
    reg.async("remote_git_branches", args(pool(), str("hostId"), str("projectPath"), opt_bool("includeRemote")),
              [](SshConnectionPool& pl, S h, S p, OptBool all) {
                  return remote::git_branches(Repo{pl, h, p}, all.value_or(false));
              });
    // The list goes over in one call, an empty list included, since the handler does not look at
    // it.
    reg.async("remote_git_stage", args(pool(), str("hostId"), str("projectPath"), strs("paths")),
              [](SshConnectionPool& pl, S h, S p, const Paths& paths) { return remote::git_stage(Repo{pl, h, p}, paths); });
    reg.async("remote_git_unstage", args(pool(), str("hostId"), str("projectPath"), strs("paths")),
              [](SshConnectionPool& pl, S h, S p, const Paths& paths) { return remote::git_unstage(Repo{pl, h, p}, paths); });
    // The two flags are neighbouring bools, so swapping them would still compile. A request with
    // reverse = true and no toWorktree ends as git_apply_patch(repo, patch, true, false).
    reg.async("remote_git_apply_patch",
              args(pool(), str("hostId"), str("projectPath"), str("patch"), opt_bool("reverse"), opt_bool("toWorktree")),
              [](SshConnectionPool& pl, S h, S p, S patch, OptBool reverse, OptBool worktree) {
                  return remote::git_apply_patch(Repo{pl, h, p}, patch, reverse.value_or(false), worktree.value_or(false));
              });
    // The message is passed on as it came; the handler neither trims it nor tests it for being
    // empty.
    reg.async("remote_git_commit", args(pool(), str("hostId"), str("projectPath"), str("message")),
              [](SshConnectionPool& pl, S h, S p, S message) { return remote::git_commit(Repo{pl, h, p}, message); });
    // Same function as remote_git_file_at_rev with the revision fixed to "HEAD", so a change to
    // git_show_file affects both commands.
    reg.async("remote_git_file_at_head", args(pool(), str("hostId"), str("projectPath"), str("pathRel")),
              [](SshConnectionPool& pl, S h, S p, S path) { return remote::git_show_file(Repo{pl, h, p}, "HEAD", path); });
    // rev comes before the path, and both are plain strings: the compiler would not notice an
    // exchange.
    reg.async("remote_git_file_at_rev", args(pool(), str("hostId"), str("projectPath"), str("rev"), str("pathRel")),
              [](SshConnectionPool& pl, S h, S p, S rev, S path) { return remote::git_show_file(Repo{pl, h, p}, rev, path); });
    // With just the host and project given, the call is git_push(repo, empty, false, empty), so
    // the choice of remote and refspec is git_push's.
    reg.async("remote_git_push",
              args(pool(), str("hostId"), str("projectPath"), opt_str("remote"), opt_bool("tags"), opt_str("refspec")),
              [](SshConnectionPool& pl, S h, S p, const OptStr& remote, OptBool tags, const OptStr& refspec) {
                  return remote::git_push(Repo{pl, h, p}, remote, tags.value_or(false), refspec);
              });
    reg.async("remote_git_current_branch", args(pool(), str("hostId"), str("projectPath")),
              [](SshConnectionPool& pl, S h, S p) { return remote::git_current_branch(Repo{pl, h, p}); });
    // force has to be sent as true to take effect; leaving it out asks for an unforced checkout.
    reg.async("remote_git_checkout", args(pool(), str("hostId"), str("projectPath"), str("name"), opt_bool("force")),
              [](SshConnectionPool& pl, S h, S p, S name, OptBool force) {
                  return remote::git_checkout(Repo{pl, h, p}, name, force.value_or(false));
              });
    // Creating and switching are separate wishes: without checkout the function is told false. A
    // missing startPoint is passed on empty.
    reg.async("remote_git_create_branch",
              args(pool(), str("hostId"), str("projectPath"), str("name"), opt_str("startPoint"), opt_bool("checkout")),
              [](SshConnectionPool& pl, S h, S p, S name, const OptStr& start, OptBool checkout) {
                  return remote::git_create_branch(Repo{pl, h, p}, name, start, checkout.value_or(false));
              });
    // As with checkout, an unforced delete is what a request without force gets.
    reg.async("remote_git_delete_branch", args(pool(), str("hostId"), str("projectPath"), str("name"), opt_bool("force")),
              [](SshConnectionPool& pl, S h, S p, S name, OptBool force) {
                  return remote::git_delete_branch(Repo{pl, h, p}, name, force.value_or(false));
              });
    // The old name may be left out but the new one may not. git_rename_branch has to handle the
    // empty old name; the remote rename below requires both.
    reg.async("remote_git_rename_branch", args(pool(), str("hostId"), str("projectPath"), opt_str("old"), str("newName")),
              [](SshConnectionPool& pl, S h, S p, const OptStr& old_name, S new_name) {
                  return remote::git_rename_branch(Repo{pl, h, p}, old_name, new_name);
              });
    reg.async("remote_git_fetch", args(pool(), str("hostId"), str("projectPath"), opt_str("remote")),
              [](SshConnectionPool& pl, S h, S p, const OptStr& remote) { return remote::git_fetch(Repo{pl, h, p}, remote); });
    // A request with host and project alone becomes git_pull(repo, empty, empty, false): no
    // remote, no branch and no rebase asked for.
    reg.async("remote_git_pull",
              args(pool(), str("hostId"), str("projectPath"), opt_str("remote"), opt_str("branch"), opt_bool("rebase")),
              [](SshConnectionPool& pl, S h, S p, const OptStr& remote, const OptStr& branch, OptBool rebase) {
                  return remote::git_pull(Repo{pl, h, p}, remote, branch, rebase.value_or(false));
              });
    reg.async("remote_git_remotes", args(pool(), str("hostId"), str("projectPath")),
              [](SshConnectionPool& pl, S h, S p) { return remote::git_remotes(Repo{pl, h, p}); });
    // The remote is required here, unlike in remote_git_push, while both branch names may be
    // missing and are then passed on empty.
    reg.async("remote_git_push_preview",
              args(pool(), str("hostId"), str("projectPath"), str("remote"), opt_str("localBranch"), opt_str("remoteBranch")),
              [](SshConnectionPool& pl, S h, S p, S remote, const OptStr& local, const OptStr& remote_branch) {
                  return remote::git_push_preview(Repo{pl, h, p}, remote, local, remote_branch);
              });
    // There is no force flag and no question back to the page: the handler passes the paths
    // straight on.
    reg.async("remote_git_discard", args(pool(), str("hostId"), str("projectPath"), strs("paths")),
              [](SshConnectionPool& pl, S h, S p, const Paths& paths) { return remote::git_discard(Repo{pl, h, p}, paths); });
    reg.async("remote_git_commit_files", args(pool(), str("hostId"), str("projectPath"), str("hash")),
              [](SshConnectionPool& pl, S h, S p, S hash) { return remote::git_commit_files(Repo{pl, h, p}, hash); });
    // Takes the commit first and the file second, both as strings, so the order in args, lambda
    // and call has to agree.
    reg.async("remote_git_commit_file_diff", args(pool(), str("hostId"), str("projectPath"), str("hash"), str("filePath")),
              [](SshConnectionPool& pl, S h, S p, S hash, S file) {
                  return remote::git_commit_file_diff(Repo{pl, h, p}, hash, file);
              });
    reg.async("remote_git_add_remote", args(pool(), str("hostId"), str("projectPath"), str("name"), str("url")),
              [](SshConnectionPool& pl, S h, S p, S name, S url) { return remote::git_add_remote(Repo{pl, h, p}, name, url); });
    reg.async("remote_git_remove_remote", args(pool(), str("hostId"), str("projectPath"), str("name")),
              [](SshConnectionPool& pl, S h, S p, S name) { return remote::git_remove_remote(Repo{pl, h, p}, name); });
    // Old name first, new name second; both are required strings.
    reg.async("remote_git_rename_remote", args(pool(), str("hostId"), str("projectPath"), str("oldName"), str("newName")),
              [](SshConnectionPool& pl, S h, S p, S old_name, S new_name) {
                  return remote::git_rename_remote(Repo{pl, h, p}, old_name, new_name);
              });
    // Takes the same name and url pair as remote_git_add_remote, in the same order.
    reg.async("remote_git_set_remote_url", args(pool(), str("hostId"), str("projectPath"), str("name"), str("url")),
              [](SshConnectionPool& pl, S h, S p, S name, S url) { return remote::git_set_remote_url(Repo{pl, h, p}, name, url); });
    // A missing upstream reaches git_set_branch_upstream as an empty optional, which that function
    // can tell apart from an empty string.
    reg.async("remote_git_set_branch_upstream",
              args(pool(), str("hostId"), str("projectPath"), str("branch"), opt_str("upstream")),
              [](SshConnectionPool& pl, S h, S p, S branch, const OptStr& upstream) {
                  return remote::git_set_branch_upstream(Repo{pl, h, p}, branch, upstream);
              });
}

}  // namespace tarnlex::commands
