// The local git commands: each body runs its git work on the blocking pool and answers the git
// records, null, a string, or git's message.
#include <exception>

#include "commands/app_db.h"
#include "commands/groups.h"
#include "core/say.h"
#include "git/changing.h"
#include "headless/commit_message.h"
#include "ipc/events.h"
#include "git/reading.h"
#include "git/runner.h"
#include "git/sync.h"
#include "git/trust.h"
#include "ipc/registrar.h"
#include "startup/app_state.h"

namespace tarnlex::commands {
namespace {

// The work of one command; a job that throws fails with the fixed git text instead of the
// dispatcher's generic one.
template <class F>
auto git_job(F&& work) -> decltype(work()) {
    // Only exceptions derived from std::exception are turned into an error here. A failure that
    // the work returns as a value never reaches the handler, so git's own message gets to the
    // caller unchanged.
    try {
        return work();
    } catch (const std::exception& e) {
        // The exception's text fills {reason}: a job that throws "disk full" answers the
        // git.job_failed text with "disk full" at its end. The result type is that of the work, so
        // the work has to return a Fallible for this error to convert into it.
        return std::unexpected(core::say("git.job_failed", "git 任务执行失败: {reason}", {e.what()}));
    }
}

// There are three outcomes: a project the database lists as trusted gives Trusted, any other gives
// Untrusted, and a failed lookup leaves through TRY as an error. A database failure is therefore
// never read as either answer.
Fallible<git::Trust> trust_of(database::Database& db, const std::string& project) {
    return TRY(git::is_project_trusted(db, project)) ? git::Trust::Trusted : git::Trust::Untrusted;
}

// A command that changes the repository or reaches a remote, run only in a trusted project:
// its hooks, filters and sshCommand run with it.
template <class F>
auto trusted_job(database::Database& db, const std::string& project, F&& work) -> decltype(work()) {
    // The lookup runs before git_job, so its failure comes back as the lookup's own error and not
    // as the git job text. Nothing of the work has started at this point.
    auto trust = TRY(trust_of(db, project));
    // The refusal returns before the work is called, so an untrusted project sees no git process
    // from this command and its repository stays as it was.
    if (trust != git::Trust::Trusted) return std::unexpected(git::untrusted_refusal(project));
    return git_job(std::forward<F>(work));
}

}  // namespace

// Commands come in two kinds. Those that only read go through git_job and work in every project;
// where the git function takes a trust level, they look it up and pass it on. Those that change
// the repository or contact a remote go through trusted_job, which refuses an untrusted project. A
// new command has to pick the right wrapper, because nothing else in its registration asks for
// trust. The args list must keep the order of the handler's parameters.
void register_git_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    using OptStr = std::optional<std::string>;
    using Paths = std::vector<std::string>;
    using startup::AppState;

    reg.async("get_git_status", args(str("projectPath"), db()),
              [](const std::string& p, database::Database& db) {
                  // The trust lookup sits inside the job, so an exception from it also becomes the
                  // git job text. The return type is spelled out because TRY can return an error
                  // from the same lambda, and the two returns would not deduce to one type.
                  return git_job([&]() -> Fallible<git::GitStatus> { return git::get_status(p, TRY(trust_of(db, p))); });
              });
    reg.async("get_git_log", args(str("projectPath"), opt_u32("limit"), opt_str("gitRef")),
              [](const std::string& p, std::optional<std::uint32_t> limit, const OptStr& ref) {
                  // An absent limit or ref is handed on as empty, which leaves the default to
                  // git::get_log. No trust level is passed, so this command needs no database.
                  return git_job([&] { return git::get_log(p, limit, ref); });
              });
    reg.async("get_git_diff", args(str("projectPath"), opt_str("filePath"), opt_bool("staged"), db()),
              [](const std::string& p, const OptStr& file, std::optional<bool> staged, database::Database& db) {
                  return git_job([&]() -> Fallible<std::vector<git::GitFileDiff>> {
                      // A request without "staged" asks for the unstaged side: the empty optional
                      // becomes false. The file filter stays optional all the way down.
                      return git::get_diff(p, file, staged.value_or(false), TRY(trust_of(db, p)));
                  });
              });
    reg.async("list_git_branches", args(str("projectPath"), opt_bool("includeRemote")),
              [](const std::string& p, std::optional<bool> remote) {
                  return git_job([&] { return git::list_branches(p, remote.value_or(false)); });
              });
    reg.async("git_stage_files", args(str("projectPath"), strs("paths"), db()),
              [](const std::string& p, const Paths& paths, database::Database& db) {
                  // Capturing by reference is sound because trusted_job calls the lambda before it
                  // returns, while the handler's arguments are still alive. Work that outlived the
                  // handler would need copies.
                  return trusted_job(db, p, [&] { return git::stage_files(p, paths); });
              });
    reg.async("git_unstage_files", args(str("projectPath"), strs("paths"), db()),
              [](const std::string& p, const Paths& paths, database::Database& db) {
                  return trusted_job(db, p, [&] { return git::unstage_files(p, paths); });
              });
    reg.async("git_commit", args(str("projectPath"), str("message"), db()),
              [](const std::string& p, const std::string& message, database::Database& db) {
                  return trusted_job(db, p, [&] { return git::commit(p, message); });
              });
    reg.async("git_apply_patch",
              args(str("projectPath"), str("patch"), opt_bool("reverse"), opt_bool("toWorktree"), db()),
              [](const std::string& p, const std::string& patch, std::optional<bool> reverse, std::optional<bool> worktree,
                 database::Database& db) {
                  // Both switches default to false, so a call with only a path and a patch becomes
                  // apply_patch(p, patch, false, false). Two bools in a row are easy to swap:
                  // reverse comes first, worktree second.
                  return trusted_job(db, p, [&] { return git::apply_patch(p, patch, reverse.value_or(false), worktree.value_or(false)); });
              });
    reg.async("git_discard_files", args(str("projectPath"), strs("paths"), db()),
              [](const std::string& p, const Paths& paths, database::Database& db) {
                  // Discarding changes the working tree, so it passes the trust check first, just
                  // as staging does.
                  return trusted_job(db, p, [&] { return git::discard_files(p, paths); });
              });
    reg.async("git_push", args(str("projectPath"), opt_str("remote"), opt_bool("tags"), opt_str("refspec"), db()),
              [](const std::string& p, const OptStr& remote, std::optional<bool> tags, const OptStr& refspec, database::Database& db) {
                  // The remote and the refspec stay optional so that git::push decides what their
                  // absence means; only tags gets a fixed default here, false.
                  return trusted_job(db, p, [&] { return git::push(p, remote, tags.value_or(false), refspec); });
              });
    // This is git_file_at_rev with the revision fixed to HEAD. Both read through show_file_at and
    // pass the trust level along, so an untrusted project can still be read.
    reg.async("git_file_at_head", args(str("projectPath"), str("pathRel"), db()),
              [](const std::string& p, const std::string& path, database::Database& db) { return git_job([&]() -> Fallible<std::string> { return git::show_file_at(p, "HEAD", path, TRY(trust_of(db, p))); }); });
    reg.async("git_file_at_rev", args(str("projectPath"), str("rev"), str("pathRel"), db()),
              [](const std::string& p, const std::string& rev, const std::string& path, database::Database& db) {
                  return git_job([&]() -> Fallible<std::string> { return git::show_file_at(p, rev, path, TRY(trust_of(db, p))); });
              });
    reg.async("git_commit_files", args(str("projectPath"), str("hash")),
              [](const std::string& p, const std::string& hash) { return git_job([&] { return git::commit_files(p, hash); }); });
    reg.async("git_commit_file_diff", args(str("projectPath"), str("hash"), str("filePath"), db()),
              [](const std::string& p, const std::string& hash, const std::string& file, database::Database& db) {
                  return git_job([&]() -> Fallible<std::vector<git::GitFileDiff>> {
                      // The trust level goes along here, while git_commit_files above, which takes
                      // only the hash, is called without one. An error in the lookup ends the job
                      // before the diff is asked for.
                      return git::commit_file_diff(p, hash, file, TRY(trust_of(db, p)));
                  });
              });
    // Reading the remotes is open to every project, while the four commands below that edit
    // remotes or a branch's upstream need a trusted one.
    reg.async("git_list_remotes", args(str("projectPath")),
              [](const std::string& p) { return git_job([&] { return git::list_remotes(p); }); });
    reg.async("git_add_remote", args(str("projectPath"), str("name"), str("url"), db()),
              [](const std::string& p, const std::string& name, const std::string& url, database::Database& db) {
                  return trusted_job(db, p, [&] { return git::add_remote(p, name, url); });
              });
    reg.async("git_remove_remote", args(str("projectPath"), str("name"), db()),
              [](const std::string& p, const std::string& name, database::Database& db) { return trusted_job(db, p, [&] { return git::remove_remote(p, name); }); });
    reg.async("git_rename_remote", args(str("projectPath"), str("oldName"), str("newName"), db()),
              [](const std::string& p, const std::string& old_name, const std::string& new_name, database::Database& db) {
                  return trusted_job(db, p, [&] { return git::rename_remote(p, old_name, new_name); });
              });
    reg.async("git_set_remote_url", args(str("projectPath"), str("name"), str("url"), db()),
              [](const std::string& p, const std::string& name, const std::string& url, database::Database& db) {
                  return trusted_job(db, p, [&] { return git::set_remote_url(p, name, url); });
              });
    reg.async("git_set_branch_upstream", args(str("projectPath"), str("branch"), opt_str("upstream"), db()),
              [](const std::string& p, const std::string& branch, const OptStr& upstream, database::Database& db) {
                  // An absent upstream is a valid request and is passed on as empty, not rejected
                  // or replaced by a default.
                  return trusted_job(db, p, [&] { return git::set_branch_upstream(p, branch, upstream); });
              });
    reg.async("git_push_preview", args(str("projectPath"), str("remote"), opt_str("localBranch"), opt_str("remoteBranch")),
              [](const std::string& p, const std::string& remote, const OptStr& local, const OptStr& remote_branch) {
                  // The preview runs under git_job without a trust check, unlike git_push itself.
                  // Both branch names may be absent and are handed on that way.
                  return git_job([&] { return git::push_preview(p, remote, local, remote_branch); });
              });
    // The runs going on, so the git view's stop can end the CLI it started.
    auto commit_runs = std::make_shared<headless::CommitRuns>();
    // Neither wrapper is used here: the handler checks no trust, and an exception from it is not
    // turned into the git job text. The database arrives as a shared pointer because
    // commit_context takes it in that form.
    reg.async("git_generate_commit_message",
              args(shared<AppState>("state"), shared_db(), opt_str("providerId"), opt_str("profileId"), str("projectPath"),
                   str("diffText"), opt_str("userPrefix")),
              [commit_runs](AppState& state, std::shared_ptr<database::Database>& db, const OptStr& provider,
                            const OptStr& profile, const std::string& project, const std::string& diff,
                            const OptStr& prefix) -> Fallible<git::CommitSuggestion> {
                  auto ctx = headless::commit_context(db, state.tool_dirs.claude);
                  // The text is sent out as events while the run goes on, and the finished
                  // suggestion is the command's reply. The page can thus show partial text before
                  // the reply arrives.
                  ctx.on_chunk = [](const std::string& text) { ipc::emit("ai-commit-chunk", text); };
                  // The entry has to be a named local. It keeps the run listed under its project
                  // until the handler returns, on success and on failure alike; an unnamed
                  // temporary would be gone before the generation starts, and a stop would find
                  // nothing.
                  const headless::CommitRuns::Run listed(*commit_runs, project);
                  // The signal belongs to the listed run, so it has to be set before the
                  // generation call below. Without it a stop would have no way to reach this run.
                  ctx.cancel = listed.signal();
                  return headless::generate_commit_message(ctx, {provider, profile, project, diff, prefix});
              });
    // The stop shares commit_runs with the generating command through the captured shared pointer,
    // which keeps the list alive after registration has returned. Both use the project path as
    // key, so the page has to send the same path to each. The bool is what stop answers.
    reg.sync("git_cancel_commit_message", args(str("projectPath")),
             [commit_runs](const std::string& project) -> Fallible<bool> { return commit_runs->stop(project); });
    reg.async("git_current_branch", args(str("projectPath")),
              [](const std::string& p) { return git_job([&] { return git::current_branch(p); }); });
    reg.async("git_checkout_branch", args(str("projectPath"), str("name"), opt_bool("force"), db()),
              [](const std::string& p, const std::string& name, std::optional<bool> force, database::Database& db) {
                  // Without "force" the checkout runs with false, so the forced form happens only
                  // when the page asks for it by name. git_delete_branch follows the same rule.
                  return trusted_job(db, p, [&] { return git::checkout_branch(p, name, force.value_or(false)); });
              });
    reg.async("git_create_branch", args(str("projectPath"), str("name"), opt_str("startPoint"), opt_bool("checkout"), db()),
              [](const std::string& p, const std::string& name, const OptStr& start, std::optional<bool> checkout, database::Database& db) {
                  // A request without "checkout" passes false. The start point stays optional and
                  // is left to git::create_branch.
                  return trusted_job(db, p, [&] { return git::create_branch(p, name, start, checkout.value_or(false)); });
              });
    reg.async("git_delete_branch", args(str("projectPath"), str("name"), opt_bool("force"), db()),
              [](const std::string& p, const std::string& name, std::optional<bool> force, database::Database& db) {
                  return trusted_job(db, p, [&] { return git::delete_branch(p, name, force.value_or(false)); });
              });
    reg.async("git_rename_branch", args(str("projectPath"), opt_str("old"), str("newName"), db()),
              [](const std::string& p, const OptStr& old_name, const std::string& new_name, database::Database& db) {
                  // Only the old name may be absent; the new one is required.
                  return trusted_job(db, p, [&] { return git::rename_branch(p, old_name, new_name); });
              });
    // A fetch needs trust although it looks like a read, because it contacts a remote and so can
    // run the repository's own sshCommand.
    reg.async("git_fetch", args(str("projectPath"), opt_str("remote"), db()),
              [](const std::string& p, const OptStr& remote, database::Database& db) { return trusted_job(db, p, [&] { return git::fetch(p, remote); }); });
    reg.async("git_pull", args(str("projectPath"), opt_str("remote"), opt_str("branch"), opt_bool("rebase"), db()),
              [](const std::string& p, const OptStr& remote, const OptStr& branch, std::optional<bool> rebase, database::Database& db) {
                  // Without "rebase" the pull is called with false; an absent remote or branch
                  // goes on as empty.
                  return trusted_job(db, p, [&] { return git::pull(p, remote, branch, rebase.value_or(false)); });
              });
    // The trust commands work on the database alone and start no git, so they skip git_job and
    // return the database's own errors.
    reg.async("git_get_project_trust", args(str("projectPath"), db()),
              [](const std::string& p, database::Database& db) -> Fallible<bool> {
                  return git::is_project_trusted(db, p);
              });
    // This command must not go through trusted_job: an untrusted project would then be refused,
    // and no project could become trusted through it. The flag is a required boolean, so a request
    // that leaves it out is not taken as a false.
    reg.async("git_set_project_trust", args(str("projectPath"), boolean("trusted"), db()),
              [](const std::string& p, bool trusted, database::Database& db) -> Fallible<void> {
                  return git::set_project_trusted(db, p, trusted);
              });
}

}  // namespace tarnlex::commands
