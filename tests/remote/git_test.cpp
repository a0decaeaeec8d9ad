// Remote git against real repositories through a real sshd: the records as the host's git gives
// them, text piped byte-exact, and every refusal made before the host is reached.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "core/child_process.h"
#include "core/path_text.h"
#include "core/text.h"
#include "remote/files.h"
#include "remote/git.h"
#include "ssh/ssh_test_support.h"
#include "support/git_repo.h"

namespace tarnlex::remote {
namespace {

using git::testing::Repo;

// Each test builds its repository through the local file system and hands the same folder to the
// ssh side, so a change made over the pool can be checked with plain local git, and the other way
// round. The pool and the host name come from the base suite.
class RemoteGit : public ssh::test::ConnectedSuite {
protected:
    RemoteRepo at(const Repo& repo) { return RemoteRepo{*pool_, kHost, repo.path()}; }
    // Takes a bare folder for the cases where no Repo exists: a plain directory, a missing one and
    // the empty string.
    RemoteRepo at(const std::string& folder) { return RemoteRepo{*pool_, kHost, folder}; }
};

TEST_F(RemoteGit, StatusOfAWorkTreeAnUnbornBranchAndAPlainFolder) {
    Repo repo;
    EXPECT_EQ(git_status(at(repo))->branch, "main");  // "## No commits yet on main"
    repo.commit_file("old.txt", "o\n", "first");
    repo.commit_file("a.txt", "a\n", "second");
    // git mv stages the rename by itself, while the write to a.txt below stays in the working
    // tree. That gives one staged and one modified file. The untracked count is 2 because build/
    // is listed as a folder, not as the file inside it, next to the name with a tab.
    repo.git({"mv", "old.txt", "new.txt"});
    repo.write("a.txt", "changed\n");
    repo.write("build/out.bin", "x");
    repo.write("tab\there.txt", "t");
    auto status = git_status(at(repo));
    ASSERT_TRUE(status) << status.error().display();
    EXPECT_TRUE(status->is_repo);
    EXPECT_EQ(status->branch, "main");
    EXPECT_EQ(status->staged_count, 1u);
    EXPECT_EQ(status->modified_count, 1u);
    EXPECT_EQ(status->untracked_count, 2u);
    // Path, status and staged flag are packed into one map so that a single comparison covers
    // them, with "+" marking a staged entry. The key with the tab holds the real tab byte, so a
    // path left in git's escaped form would not match.
    std::map<std::string, std::string> by_path;
    for (const auto& f : status->files) by_path[f.path] = f.status + (f.staged ? "+" : "");
    EXPECT_EQ(by_path, (std::map<std::string, std::string>{
                           {"new.txt", "renamed+"}, {"a.txt", "modified"}, {"build/", "untracked"}, {"tab\there.txt", "untracked"}}));

    testing::TempDir plain;
    auto outside = git_status(at(plain.path().string()));
    ASSERT_TRUE(outside);
    EXPECT_FALSE(outside->is_repo);
    // Outside a repository, reading is soft and writing is not: the log is an empty list, while a
    // commit returns an error with its own text.
    EXPECT_TRUE(git_log(at(plain.path().string()), std::nullopt, std::nullopt)->empty());
    EXPECT_EQ(git_commit(at(plain.path().string()), "m").error().display(), "当前目录不是 Git 仓库");
    EXPECT_EQ(*git_work_tree(at(repo)), true);
    EXPECT_EQ(*git_work_tree(at(plain.path().string())), false);
    // An empty folder and one that does not exist both count as "not a repository". The result
    // still holds a value, so a caller has to look at is_repo and not just at success.
    EXPECT_FALSE(git_status(at(""))->is_repo);
    EXPECT_FALSE(git_status(at((plain.path() / "missing").string()))->is_repo);
}

TEST_F(RemoteGit, LogDiffBranchesAndRemotes) {
    Repo repo;
    repo.commit_file("a.txt", "one\ntwo\n", "first");
    repo.commit_file("a.txt", "one\n2\n", "second");
    // The branch is made after the second commit and never moves, which is why the branch list
    // below shows "second" as its last commit.
    repo.git({"branch", "feature"});
    repo.add_bare_origin();
    repo.git({"push", "-q", "origin", "main"});

    auto log = git_log(at(repo), std::nullopt, std::nullopt);
    ASSERT_TRUE(log) << log.error().display();
    ASSERT_EQ(log->size(), 2u);
    EXPECT_EQ((*log)[0].message, "second");
    EXPECT_EQ((*log)[0].author, "Test User");
    // The history of main has two commits, so a size of 1 can only come from the limit. The blanks
    // around the name must be trimmed for the reference to resolve.
    EXPECT_EQ(git_log(at(repo), 1, " main ")->size(), 1u);
    EXPECT_EQ(git_log(at(repo), std::nullopt, "main~1")->front().message, "first");
    // An option-like or odd reference is left out: the log of HEAD.
    EXPECT_EQ(git_log(at(repo), std::nullopt, "--output=x")->size(), 2u);

    // Against the index a.txt gains the line "three" and loses none, hence 1 addition and 0
    // deletions. b.txt is added to the index, so it must be missing from the unstaged diff and
    // present in the staged one.
    repo.write("a.txt", "one\n2\nthree\n");
    repo.write("b.txt", "b\n");
    repo.git({"add", "b.txt"});
    // The last argument picks the side: false compares the working tree with the index, true the
    // index with HEAD. No path means every changed file.
    auto unstaged = git_diff(at(repo), std::nullopt, false);
    ASSERT_TRUE(unstaged) << unstaged.error().display();
    ASSERT_EQ(unstaged->size(), 1u);
    EXPECT_EQ((*unstaged)[0].path, "a.txt");
    EXPECT_EQ((*unstaged)[0].additions, 1u);
    EXPECT_EQ((*unstaged)[0].deletions, 0u);
    EXPECT_TRUE((*unstaged)[0].diff.starts_with("diff --git a/a.txt b/a.txt\n"));  // the stat block dropped
    auto staged = git_diff(at(repo), "b.txt", true);
    ASSERT_EQ(staged->size(), 1u);
    EXPECT_EQ((*staged)[0].path, "b.txt");

    auto branches = git_branches(at(repo), true);
    ASSERT_TRUE(branches) << branches.error().display();
    std::vector<std::string> names;
    // Each branch becomes "name*:subject", with the star on the current one and "-" where there is
    // no last commit. The vector comparison also fixes the order, local branches ahead of remote
    // ones.
    for (const auto& b : *branches) names.push_back(b.name + (b.is_current ? "*" : "") + ":" + b.last_commit.value_or("-"));
    EXPECT_EQ(names, (std::vector<std::string>{"feature:second", "main*:second", "remotes/origin/main:second"}));

    auto remotes = git_remotes(at(repo));
    ASSERT_EQ(remotes->size(), 1u);
    EXPECT_EQ((*remotes)[0].name, "origin");
    EXPECT_EQ(*git_current_branch(at(repo)), "main");
    // With a detached HEAD the current branch is an empty string in a successful result, not an
    // error.
    repo.git({"checkout", "-q", "--detach"});
    EXPECT_EQ(*git_current_branch(at(repo)), "");
}

// Paths the status lists are staged as listed: a name beginning with a quote comes in the quoted
// form and goes back to its bytes, and "[x].txt" names that file, not x.txt too.
TEST_F(RemoteGit, ListedPathsAreStagedAsListed) {
    Repo repo;
    repo.commit_file("x.txt", "1\n", "base");
    // x.txt is changed on purpose: read as a glob, "[x].txt" also matches x.txt, so a pathspec
    // that is not taken literally would stage both files.
    repo.write("x.txt", "2\n");
    repo.write("[x].txt", "b\n");
    repo.write("\"lead.txt", "q\n");
    auto status = git_status(at(repo));
    ASSERT_TRUE(status) << status.error().display();
    std::set<std::string> listed;
    for (const auto& f : status->files) listed.insert(f.path);
    // The raw literal holds the outer quotes and the backslash as characters. That quoted text is
    // what status returns and what stage and diff must accept back.
    EXPECT_EQ(listed, (std::set<std::string>{"x.txt", "[x].txt", R"("\"lead.txt")"}));
    ASSERT_TRUE(git_stage(at(repo), {"[x].txt", R"("\"lead.txt")"}));
    // With -z git ends each name with a NUL and does not quote it. The length is spelled out
    // because a plain C string would stop at the first NUL: 9 bytes and a NUL, then 7 bytes and a
    // NUL, make 18.
    EXPECT_EQ(repo.git({"-c", "core.quotepath=false", "diff", "--cached", "--name-only", "-z"}), std::string("\"lead.txt\0[x].txt\0", 18));
    auto diff = git_diff(at(repo), std::string(R"("\"lead.txt")"), true);
    ASSERT_TRUE(diff) << diff.error().display();
    ASSERT_EQ(diff->size(), 1u);
    EXPECT_EQ((*diff)[0].path, R"("\"lead.txt")");
}

// The host's git output is read as bytes: every name the host's status lists, not UTF-8 ones
// too, comes in the same form as from local git and is diffed, staged, found in the commit and
// read by it.
TEST_F(RemoteGit, EveryListedPathCanBeDiffedStagedAndFoundInTheCommit) {
    // These are names as raw bytes. path_to_text gives the form used as the key in every lookup
    // below, so the test holds only if each call returns exactly that form.
    const auto& names = git::testing::awkward_names();
    Repo repo;
    // The checks below count on each name holding "one\n" at HEAD and having a one-line edit that
    // is not staged, with x.txt changed as well.
    git::testing::change_every_awkward_name(repo);

    auto status = git_status(at(repo));
    ASSERT_TRUE(status) << status.error().display();
    std::map<std::string, git::GitFileChange> listed;
    for (const auto& f : status->files) listed[f.path] = f;
    auto all_diffs = git_diff(at(repo), std::nullopt, false);
    ASSERT_TRUE(all_diffs) << all_diffs.error().display();
    std::set<std::string> diffed;
    for (const auto& d : *all_diffs) diffed.insert(d.path);
    for (const auto& n : names) {
        const auto text = core::path_to_text(n);
        SCOPED_TRACE(text);
        ASSERT_TRUE(listed.contains(text));
        EXPECT_EQ(listed[text].status, "modified");
        EXPECT_TRUE(diffed.contains(text));
        // The single-file diff has to run before the stage at the end of this pass, since a file
        // whose whole change is staged drops out of the unstaged diff.
        auto one = git_diff(at(repo), text, false);
        ASSERT_TRUE(one) << one.error().display();
        ASSERT_EQ(one->size(), 1u);
        EXPECT_EQ((*one)[0].path, text);
        EXPECT_EQ((*one)[0].additions, 1u);
        EXPECT_EQ((*one)[0].deletions, 1u);
        auto at_head = git_show_file(at(repo), "HEAD", text);
        ASSERT_TRUE(at_head) << at_head.error().display();
        EXPECT_EQ(*at_head, "one\n");
        ASSERT_TRUE(git_stage(at(repo), {text}));
    }
    // A name missing from the second listing reads as false from this map, so it fails the loop
    // over the names just as an unstaged one does.
    std::map<std::string, bool> staged;
    auto after = git_status(at(repo));
    ASSERT_TRUE(after) << after.error().display();
    for (const auto& f : after->files) staged[f.path] = f.staged;
    EXPECT_FALSE(staged["x.txt"]);  // staging "[x].txt" named that file alone
    for (const auto& n : names) EXPECT_TRUE(staged[core::path_to_text(n)]) << core::path_to_text(n);

    // The commit takes the index only. x.txt is still unstaged, so the number of committed files
    // must equal the number of names exactly; one more would mean that something else was staged
    // along the way.
    auto commit = git_commit(at(repo), "edit");
    ASSERT_TRUE(commit) << commit.error().display();
    auto files = git_commit_files(at(repo), "HEAD");
    ASSERT_TRUE(files) << files.error().display();
    std::set<std::string> committed;
    for (const auto& f : *files) committed.insert(f.path);
    EXPECT_EQ(committed.size(), names.size());
    for (const auto& n : names) {
        const auto text = core::path_to_text(n);
        SCOPED_TRACE(text);
        EXPECT_TRUE(committed.contains(text));
        auto diff = git_commit_file_diff(at(repo), "HEAD", text);
        ASSERT_TRUE(diff) << diff.error().display();
        ASSERT_EQ(diff->size(), 1u);
        EXPECT_EQ((*diff)[0].path, text);
    }
    // What a first push would send names them the same way.
    repo.add_bare_origin();
    // The origin has just been added and nothing pushed to it, so there is no tracking ref to
    // compare with and the preview has to cover the files of the local history.
    auto preview = git_push_preview(at(repo), "origin", std::nullopt, std::nullopt);
    ASSERT_TRUE(preview) << preview.error().display();
    std::set<std::string> to_push;
    for (const auto& f : preview->files) to_push.insert(f.path);
    for (const auto& n : names) EXPECT_TRUE(to_push.contains(core::path_to_text(n))) << core::path_to_text(n);

    // A new file whose name is not UTF-8: listed, its text read by that name; another's change
    // staged as a patch and then discarded back to HEAD.
    repo.write("new\xE9.txt", "fresh\n");
    // This file is already tracked, so the write is a working-tree change that can be diffed and
    // applied. The new name written just before it is untracked.
    repo.write("caf\xE9.txt", "three\n");
    const auto fresh = core::path_to_text("new\xE9.txt");
    auto with_new = git_status(at(repo));
    ASSERT_TRUE(with_new) << with_new.error().display();
    std::map<std::string, std::string> now;
    for (const auto& f : with_new->files) now[f.path] = f.status;
    EXPECT_EQ(now[fresh], "untracked");
    // The root is passed with a trailing slash here and without one in the next call; both
    // spellings have to work. The file is asked for in its text form and must be found by its
    // bytes.
    auto text = read_project_text_file(*pool_, kHost, repo.path() + "/", fresh);
    ASSERT_TRUE(text) << text.error().display();
    EXPECT_EQ(*text, "fresh\n");
    // The path starts inside the project, but the first ".." only returns to the root and the
    // second leaves it, so it names something beside the repository and is refused.
    auto outside = read_project_text_file(*pool_, kHost, repo.path(), "a b/../../x");
    ASSERT_FALSE(outside);
    EXPECT_TRUE(outside.error().display().starts_with("不是项目内的文件")) << outside.error().display();
    // Its diff, as the page cuts hunks from it, applies to the index on the host.
    auto changed = git_diff(at(repo), core::path_to_text("caf\xE9.txt"), false);
    ASSERT_TRUE(changed) << changed.error().display();
    ASSERT_EQ(changed->size(), 1u);
    // The diff text goes back to git unchanged, so its headers must still name the file in a form
    // git apply can resolve to the raw bytes. The index then holds "three\n", read below through
    // the ":path" form.
    auto applied = git_apply_patch(at(repo), (*changed)[0].diff, false, false);
    ASSERT_TRUE(applied) << applied.error().display();
    EXPECT_EQ(repo.git({"show", ":caf\xE9.txt"}), "three\n");
    // Discard resets the index and the working tree together. Only the change to x.txt is left,
    // and the blank before its M says it is unstaged. Untracked files are left out because the new
    // file is still there.
    ASSERT_TRUE(git_discard(at(repo), {core::path_to_text("caf\xE9.txt")}));
    EXPECT_EQ(repo.git({"status", "--porcelain", "--untracked-files=no"}), " M x.txt\n");
}

// What a repository on the host is in the middle of, read in the status's own exchange, and the
// branch a rebase works on, as for one on this machine.
TEST_F(RemoteGit, OperationsInProgressAndDetachedHead) {
    // Each case gets its own repository, since an unfinished operation leaves state in the git
    // folder that would show up in the next case.
    for (const auto& c : git::testing::operation_cases()) {
        SCOPED_TRACE(c.name);
        Repo repo;
        c.make(repo);
        auto st = git_status(at(repo));
        ASSERT_TRUE(st) << st.error().display();
        EXPECT_EQ(st->operation, c.operation);
        EXPECT_EQ(st->branch, c.branch);
        EXPECT_EQ(st->detached, c.detached);
        // The separate branch query must agree with the branch in the status, also in the middle
        // of an operation or on a detached HEAD.
        auto branch = git_current_branch(at(repo));
        ASSERT_TRUE(branch) << branch.error().display();
        EXPECT_EQ(*branch, c.branch);
    }
}

TEST_F(RemoteGit, CommitMessageAndPatchArriveByteExact) {
    Repo repo;
    repo.commit_file("f.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n", "base");
    repo.write("f.txt", "1\nTWO\n3\n4\n5\n6\n7\n8\nNINE\n");
    repo.write("a b.txt", "x");
    repo.write("it's.txt", "y");
    // A blank and a single quote are the two characters that break simple shell quoting. Both
    // files are staged in one call and only one is taken out again, which shows the two paths stay
    // separate arguments.
    ASSERT_TRUE(git_stage(at(repo), {"a b.txt", "it's.txt"}));
    EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "a b.txt\nit's.txt\n");
    ASSERT_TRUE(git_unstage(at(repo), {"it's.txt"}));
    EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "a b.txt\n");

    // The second hunk alone, to the index, then back out of it.
    const std::string hunk =
        "diff --git a/f.txt b/f.txt\n--- a/f.txt\n+++ b/f.txt\n@@ -9 +9 @@\n-9\n+NINE\n";
    ASSERT_TRUE(git_apply_patch(at(repo), hunk, false, false));
    EXPECT_EQ(repo.git({"show", ":f.txt"}), "1\n2\n3\n4\n5\n6\n7\n8\nNINE\n");
    ASSERT_TRUE(git_apply_patch(at(repo), hunk, true, false));
    EXPECT_EQ(repo.git({"show", ":f.txt"}), "1\n2\n3\n4\n5\n6\n7\n8\n9\n");
    // The third argument reverses the patch. The call before has already put "9" back, so there is
    // no "NINE" left to remove and git refuses a second reversal.
    auto again = git_apply_patch(at(repo), hunk, true, false);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().display().starts_with("git apply --cached 失败: ")) << again.error().display();

    // The message mixes quotes, backticks, a variable, a substitution, a backslash followed by n,
    // real newlines and a tab. Nothing may be expanded or dropped. The log output below ends in
    // one newline more than the message because git log adds its own after the body.
    const std::string message = "it's \"quoted\" `date` $HOME $(touch pwned) \\n\n\nsecond line\ttab\n";
    auto hash = git_commit(at(repo), message);
    ASSERT_TRUE(hash) << hash.error().display();
    // The result of a commit is the abbreviated hash of the new HEAD, without a line end.
    EXPECT_EQ(*hash, core::trim(repo.git({"rev-parse", "--short", "HEAD"})));
    EXPECT_EQ(repo.git({"log", "-1", "--format=%B"}), "it's \"quoted\" `date` $HOME $(touch pwned) \\n\n\nsecond line\ttab\n\n");
    EXPECT_FALSE(std::filesystem::exists(repo.root() / "pwned"));

    // The index now equals HEAD. The edit to f.txt and the untracked it's.txt are not staged, so
    // git has nothing to commit and fails.
    auto clean = git_commit(at(repo), "nothing");
    ASSERT_FALSE(clean);
    EXPECT_TRUE(clean.error().display().starts_with("git commit 失败:  ")) << clean.error().display();  // empty stderr, git's notice after

    EXPECT_EQ(*git_show_file(at(repo), "HEAD", "a b.txt"), "x");
    // A file absent from a valid revision reads as empty text, so a caller can't tell it from an
    // empty file. A revision that does not resolve is an error, as the last check shows.
    EXPECT_EQ(*git_show_file(at(repo), "HEAD~1", "a b.txt"), "");  // absent at that revision
    EXPECT_EQ(*git_show_file(at(repo), "HEAD", "f.txt"), "1\n2\n3\n4\n5\n6\n7\n8\n9\n");
    EXPECT_TRUE(git_show_file(at(repo), "nosuchrev", "f.txt").error().display().starts_with("git show nosuchrev:f.txt 失败: "));
}

TEST_F(RemoteGit, BranchesAndThePushToABareRemote) {
    Repo repo;
    repo.commit_file("a.txt", "a\n", "first");
    auto bare = repo.add_bare_origin();
    // The last argument switches to the new branch at once. Without a start point it begins at
    // HEAD.
    ASSERT_TRUE(git_create_branch(at(repo), "topic", std::nullopt, true));
    EXPECT_EQ(*git_current_branch(at(repo)), "topic");
    ASSERT_TRUE(git_checkout(at(repo), "main", false));
    ASSERT_TRUE(git_rename_branch(at(repo), "topic", "renamed"));
    // From here on "main" is both a file and a branch, so a checkout that does not separate the
    // two would be ambiguous when the test goes back to main.
    repo.write("main", "a file named like a branch");
    ASSERT_TRUE(git_checkout(at(repo), "renamed", true));  // "--" keeps the name a branch
    EXPECT_EQ(*git_current_branch(at(repo)), "renamed");
    ASSERT_TRUE(git_checkout(at(repo), "main", false));
    // The branch can go without force because it points at the same commit as main, and main had
    // to be checked out first since git won't delete the current branch. The second delete fails
    // because the branch is gone.
    ASSERT_TRUE(git_delete_branch(at(repo), "renamed", false));
    EXPECT_TRUE(git_delete_branch(at(repo), "renamed", false).error().display().starts_with("删除分支 renamed 失败: "));

    // The refspec sends local main to a branch called release. The check runs inside the bare
    // repository, so it sees what arrived and not just a local tracking ref.
    ASSERT_TRUE(git_push(at(repo), "origin", true, "main:release"));
    EXPECT_FALSE(git::testing::git_in(bare, {"rev-parse", "release"}).empty());
    // "--all" is accepted in place of a remote name, although other values with a leading dash are
    // refused there.
    ASSERT_TRUE(git_fetch(at(repo), "--all"));
    // This relies on the push above, which created release in the bare repository.
    ASSERT_TRUE(git_pull(at(repo), "origin", "release", false));
    auto failed = git_push(at(repo), "nowhere", false, std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().display().starts_with("git push nowhere 失败: ")) << failed.error().display();
}

TEST_F(RemoteGit, PushPreviewWithAndWithoutTheTrackingRef) {
    Repo repo;
    repo.commit_file("a.txt", "a\n", "first");
    repo.add_bare_origin();
    // A tracked file called main makes the bare word "main" ambiguous between a revision and a
    // path, so the preview's git calls have to keep the two apart.
    repo.write("main", "a file named like the branch");
    repo.git({"add", "main"});
    repo.git({"commit", "-q", "-m", "file main"});

    auto fresh = git_push_preview(at(repo), "origin", std::nullopt, std::nullopt);
    ASSERT_TRUE(fresh) << fresh.error().display();
    EXPECT_EQ(fresh->local_branch, "main");
    EXPECT_EQ(fresh->remote_branch, "main");
    EXPECT_FALSE(fresh->remote_ref_exists);
    // Nothing has been pushed, so both commits are listed, and the two files they bring, a.txt and
    // main, count as added.
    EXPECT_EQ(fresh->commits.size(), 2u);
    ASSERT_EQ(fresh->files.size(), 2u);
    for (const auto& f : fresh->files) EXPECT_EQ(f.status, "added");

    // This push creates the tracking ref. The next preview then starts from it and shows the
    // rename commit alone, as one renamed file and not as a delete and an add.
    repo.git({"push", "-q", "origin", "main"});
    repo.git({"mv", "a.txt", "b.txt"});
    repo.git({"commit", "-q", "-m", "rename"});
    auto tracked = git_push_preview(at(repo), "origin", " main ", std::nullopt);
    ASSERT_TRUE(tracked) << tracked.error().display();
    EXPECT_TRUE(tracked->remote_ref_exists);
    ASSERT_EQ(tracked->commits.size(), 1u);
    EXPECT_EQ(tracked->commits[0].message, "rename");
    ASSERT_EQ(tracked->files.size(), 1u);
    EXPECT_EQ(tracked->files[0].path, "b.txt");
    EXPECT_EQ(tracked->files[0].status, "renamed");

    // Without a tracking ref the history stops at 200 commits.
    std::string stream;
    for (int i = 0; i < 205; ++i) {
        // One fast-import record: "data 2" gives the message length in bytes, the letter c and its
        // newline. No file is touched, so these commits only lengthen the history.
        stream += fmt::format("commit refs/heads/main\ncommitter T <t@example.invalid> {} +0000\ndata 2\nc\n", 1000 + i);
        // fast-import does not continue an existing branch by itself, so the first record names
        // the current tip as its parent. Later records follow the one before. With the three
        // commits already there main has 208, well over the cap of 200.
        if (i == 0) stream += "from refs/heads/main^0\n";
    }
    auto import = core::hidden_command("git");
    import.cwd = repo.root();
    import.arg("fast-import").arg("--quiet");
    import.stdin_data = stream;
    ASSERT_EQ(core::run_hidden(import, std::chrono::seconds(60))->exit_code, 0);
    // origin/main exists by now, but the target is "elsewhere", which has no tracking ref, so the
    // preview falls back to the capped history.
    auto capped = git_push_preview(at(repo), "origin", std::nullopt, "elsewhere");
    ASSERT_TRUE(capped) << capped.error().display();
    EXPECT_EQ(capped->remote_branch, "elsewhere");
    EXPECT_FALSE(capped->remote_ref_exists);
    EXPECT_EQ(capped->commits.size(), 200u);

    EXPECT_EQ(git_push_preview(at(repo), "origin", "missing", std::nullopt).error().display(), "本地分支不存在: missing");
    // With no local branch given, the preview takes the current one. A detached HEAD has none,
    // which is an error here and not an empty name.
    repo.git({"checkout", "-q", "--detach"});
    EXPECT_EQ(git_push_preview(at(repo), "origin", std::nullopt, std::nullopt).error().display(),
              "当前处于游离 HEAD（detached），无法确定推送分支");
}

// Names a shell would split, expand or read as an option stay one name: each file is listed in its
// commit, diffed there and discarded as itself, and nothing of it runs on the host.
TEST_F(RemoteGit, FilesWithHostileNamesInACommitAndDiscarded) {
    Repo repo;
    repo.commit_file("base.txt", "b\n", "base");
    const std::vector<std::string> names = {"a b.txt", "it's.txt", "-rf.txt", "$(touch pwned).txt", "`touch pwned`;x.txt"};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const auto hash = repo.commit_file(name, "one\n", "add");
        auto files = git_commit_files(at(repo), hash);
        ASSERT_TRUE(files) << files.error().display();
        // Every pass commits one new file, so the list must have exactly one entry. A name split
        // at a blank or a quote would not match it.
        ASSERT_EQ(files->size(), 1u);
        EXPECT_EQ((*files)[0].path, name);
        EXPECT_EQ((*files)[0].status, "added");
        // An abbreviated hash has to work as well as the full one used above.
        auto diff = git_commit_file_diff(at(repo), hash.substr(0, 12), name);
        ASSERT_TRUE(diff) << diff.error().display();
        ASSERT_EQ(diff->size(), 1u);
        EXPECT_EQ((*diff)[0].path, name);
        EXPECT_EQ((*diff)[0].additions, 1u);

        // Changed in the index and again in the working tree: both go back to HEAD.
        repo.write(name, "two\n");
        // The "--" is needed for the test's own git as well, or "-rf.txt" would be read as
        // options.
        repo.git({"add", "--", name});
        repo.write(name, "three\n");
        // At this point HEAD has "one", the index "two" and the working tree "three". An empty
        // status afterwards shows that both moved back and that no extra file appeared.
        ASSERT_TRUE(git_discard(at(repo), {name}));
        EXPECT_EQ(repo.git({"show", ":" + name}), "one\n");
        EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
    }
    // Several at once, and one git does not know, which fails the whole discard.
    repo.write("a b.txt", "x\n");
    repo.write("it's.txt", "y\n");
    ASSERT_TRUE(git_discard(at(repo), {"a b.txt", "it's.txt"}));
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
    auto unknown = git_discard(at(repo), {"a b.txt", "no such.txt"});
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(unknown.error().display().starts_with("git checkout HEAD 失败: ")) << unknown.error().display();
    // This text has the form of a hash but names no commit, so it passes the reference check and
    // gives an empty list. The file diff on an unknown revision, next, is an error instead.
    EXPECT_TRUE(git_commit_files(at(repo), "0123456789abcdef")->empty());  // git cannot list it
    EXPECT_TRUE(git_commit_file_diff(at(repo), "nosuchrev", "a b.txt").error().display().starts_with("git show 失败: "));
    EXPECT_FALSE(std::filesystem::exists(repo.root() / "pwned"));
}

// Adding, re-pointing, renaming and removing remotes and setting the upstream, each step read back
// from the repository's own configuration. Names git refuses are git's to refuse; a quote or a
// "$(...)" in a name or URL is kept as written.
TEST_F(RemoteGit, RemotesAndTheUpstreamWithHostileNames) {
    Repo repo;
    repo.commit_file("a.txt", "a\n", "first");
    const auto bare = repo.add_bare_origin();
    repo.git({"push", "-q", "origin", "main"});
    // git remote add only records the URL, so it need not lead anywhere. It is chosen to break
    // quoting if it ever reaches a shell unprotected.
    const std::string url = "/srv/it's \"q\"/$(touch pwned)/`touch pwned`.git";
    // ${IFS} stands in for a blank, because git refuses a remote name with a real blank, as one of
    // the steps below shows.
    const std::string odd = "$(touch${IFS}pwned)";
    // Prints one "key value" line per remote URL, so a single string comparison shows a remote
    // that was added, changed, renamed or left behind.
    auto urls = [&] {
        return core::trim(git::testing::git_in(repo.root(), {"config", "--get-regexp", "^remote\\..*\\.url$"}));
    };
    // rev-parse exits non-zero when main has no upstream. That is an expected state here, so it is
    // turned into an empty string.
    auto upstream_of_main = [&] {
        auto cmd = core::hidden_command("git");
        cmd.cwd = repo.root();
        cmd.arg("rev-parse").arg("--abbrev-ref").arg("main@{upstream}");
        auto out = core::run_hidden(cmd, std::chrono::seconds(30));
        return out && out->exit_code == 0 ? core::trim(out->stdout_data) : std::string();
    };
    // The steps share one repository and each starts from what the one before left, so their order
    // matters. Each lists the full state expected afterwards.
    struct Step {
        std::string what;
        // Kept as a function so that the call happens in the loop, after the previous step was
        // checked, and not while the table is being built.
        std::function<Result<void>()> run;
        std::string error_prefix;  // empty: it succeeds
        std::string remotes;       // `git config --get-regexp` of the URLs afterwards
        std::string upstream;
    };
    const std::string origin_url = "remote.origin.url " + bare.string();
    // The first four steps follow one remote: added as "it's", its URL extended by "2", renamed to
    // the substitution text with that URL kept, then removed. The last ones set, clear and set
    // again the upstream of main, which is also what a blank branch name means because main is
    // checked out.
    const std::vector<Step> steps = {
        {"add a name with a quote", [&] { return git_add_remote(at(repo), "it's", url); }, "",
         origin_url + "\nremote.it's.url " + url, ""},
        {"re-point it", [&] { return git_set_remote_url(at(repo), "it's", url + "2"); }, "",
         origin_url + "\nremote.it's.url " + url + "2", ""},
        {"rename it to a command substitution", [&] { return git_rename_remote(at(repo), "it's", odd); }, "",
         origin_url + "\nremote." + odd + ".url " + url + "2", ""},
        {"remove it", [&] { return git_remove_remote(at(repo), odd); }, "", origin_url, ""},
        {"a name with a blank is git's to refuse", [&] { return git_add_remote(at(repo), "a b", url); },
         "git remote add 失败: ", origin_url, ""},
        {"a leading dash never reaches git", [&] { return git_add_remote(at(repo), "-evil", url); },
         "非法的远程名称: -evil", origin_url, ""},
        {"a remote that is not there", [&] { return git_remove_remote(at(repo), "nowhere"); },
         "git remote remove 失败: ", origin_url, ""},
        {"the upstream of main", [&] { return git_set_branch_upstream(at(repo), "main", "origin/main"); }, "",
         origin_url, "origin/main"},
        {"removed again", [&] { return git_set_branch_upstream(at(repo), "main", std::nullopt); }, "", origin_url, ""},
        {"a blank branch is HEAD's", [&] { return git_set_branch_upstream(at(repo), " ", "origin/main"); }, "",
         origin_url, "origin/main"},
        {"an upstream git does not have", [&] { return git_set_branch_upstream(at(repo), "main", "origin/none"); },
         "git branch 设置上游失败: ", origin_url, "origin/main"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        auto result = step.run();
        if (step.error_prefix.empty()) {
            EXPECT_TRUE(result) << result.error().display();
        } else {
            ASSERT_FALSE(result);
            EXPECT_TRUE(result.error().display().starts_with(step.error_prefix)) << result.error().display();
        }
        // The state is compared after failing steps too: a refused change must leave the remotes
        // and the upstream as they were. The last step fails and still expects origin/main.
        EXPECT_EQ(urls(), step.remotes);
        EXPECT_EQ(upstream_of_main(), step.upstream);
    }
    EXPECT_FALSE(std::filesystem::exists(repo.root() / "pwned"));
}

// Every value git could read as an option, and every blank one, is refused before any remote
// step: on a host that is not connected the refusal comes, not the pool's message.
TEST_F(RemoteGit, RefusalsComeBeforeAnyRemoteStep) {
    // The pool is the connected one, but this host name is not in it, so a call that gets as far
    // as the pool fails with a different message from the refusals below.
    RemoteRepo gone{*pool_, "not-connected", "/srv/repo"};
    struct Case {
        std::string name;
        // Holds a finished result: every call runs while the table is built. That works because no
        // case depends on another.
        Result<void> result;
        std::string text;
    };
    // Drops the value and keeps the error, so calls that return a hash, a file's text or a list
    // fit the same column as those that return nothing.
    auto as_void = [](auto r) -> Result<void> {
        if (!r) return std::unexpected(r.error());
        return {};
    };
    // The expected text is compared in full, and an empty one means success. Staging or discarding
    // nothing succeeds even on this host, so an empty list must return before the pool is asked.
    // Among the refspecs, "+main" would force the push and ":release" would delete the remote
    // branch.
    const std::vector<Case> cases = {
        {"blank message", as_void(git_commit(gone, " \n\t")), "提交消息不能为空"},
        {"blank patch", git_apply_patch(gone, "\n ", false, false), "patch 为空，无可应用的内容"},
        {"blank branch", git_checkout(gone, " ", false), "分支名不能为空"},
        {"checkout option", git_checkout(gone, "-evil", false), "非法的分支名: -evil"},
        {"create option", git_create_branch(gone, "--orphan", std::nullopt, false), "非法的分支名: --orphan"},
        {"start point option", git_create_branch(gone, "x", "-f", false), "非法的分支名: -f"},
        {"delete option", git_delete_branch(gone, "-r", true), "非法的分支名: -r"},
        {"rename blank", git_rename_branch(gone, std::nullopt, ""), "新分支名不能为空"},
        {"rename option", git_rename_branch(gone, "-M", "x"), "非法的分支名: -M"},
        {"push remote option", git_push(gone, "--upload-pack=touch x", false, std::nullopt),
         "非法的远程名称: --upload-pack=touch x"},
        {"forced refspec", git_push(gone, "origin", false, "+main"), "非法的 refspec: +main"},
        {"refspec without source", git_push(gone, "origin", false, ":release"), "非法的 refspec: :release"},
        {"fetch option", git_fetch(gone, "--upload-pack=x"), "非法的远程名称: --upload-pack=x"},
        {"pull branch option", git_pull(gone, "origin", "--rebase=x", false), "非法的分支名: --rebase=x"},
        {"show option", as_void(git_show_file(gone, "--output=/tmp/x", "a")), "非法的 commit 引用"},
        {"preview local option", as_void(git_push_preview(gone, "origin", "-x", std::nullopt)), "非法的本地分支名: -x"},
        {"preview remote branch", as_void(git_push_preview(gone, "origin", "main", "a b")), "非法的远端分支名: a b"},
        {"preview remote option", as_void(git_push_preview(gone, "-o", "main", std::nullopt)), "非法的远程名称: -o"},
        {"stage nothing", git_stage(gone, {}), ""},
        {"discard nothing", git_discard(gone, {}), ""},
        {"commit files option", as_void(git_commit_files(gone, "--output=/tmp/x")), "非法的 commit 引用"},
        {"commit file diff blank path", as_void(git_commit_file_diff(gone, "HEAD", " ")), "文件路径为空"},
        {"commit file diff odd ref", as_void(git_commit_file_diff(gone, "a b", "f")), "非法的 commit 引用"},
        {"add remote blank url", git_add_remote(gone, "origin", " "), "远程名称和 URL 均不能为空"},
        {"add remote option url", git_add_remote(gone, "origin", "--upload-pack=x"), "非法的远程 URL: --upload-pack=x"},
        {"set url option name", git_set_remote_url(gone, "-o", "/x"), "非法的远程名称: -o"},
        {"rename remote option", git_rename_remote(gone, "origin", "--mirror"), "非法的远程名称: --mirror"},
        {"remove remote blank", git_remove_remote(gone, ""), "远程名称不能为空"},
        {"upstream option", git_set_branch_upstream(gone, "main", "--track"), "非法的分支名: --track"},
        {"upstream of an option", git_set_branch_upstream(gone, "-d", "origin/main"), "非法的分支名: -d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.text.empty()) {
            EXPECT_TRUE(c.result);
        } else {
            ASSERT_FALSE(c.result);
            EXPECT_EQ(c.result.error().display(), c.text);
        }
    }
    // Past the checks, a host not connected gives the pool's message.
    EXPECT_EQ(git_status(gone).error().display(), "Remote host not-connected 未连接");
    // "m" passes the blank check that stopped the first case of the table, so the commit goes on
    // to the pool and reports the connection.
    EXPECT_EQ(git_commit(gone, "m").error().display(), "Remote host not-connected 未连接");
}

TEST_F(RemoteGit, AMessageOverTheLineLimitGetsTheLimitText) {
    Repo repo;
    // The message counts towards the length of the remote command, and 60,000 bytes are too many.
    // The caller gets a text that names the cause, and the repository needs no staged file because
    // the length is what decides the result.
    auto r = git_commit(at(repo), std::string(60'000, 'm'));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with("命令行过长")) << r.error().display();
}

}  // namespace
}  // namespace tarnlex::remote
