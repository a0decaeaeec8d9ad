// Staging, patches, commits, branch operations and remotes, on real repositories.
#include <gtest/gtest.h>

#include "git/changing.h"
#include "git/reading.h"
#include "git/runner.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace tarnlex::git {
namespace {

using testing::Repo;

// Runs the calls that change a repository on real ones built for each test, then checks the result
// by asking git itself or by reading the files back. A call gives success or an error text:
// refusals made before git is run are compared in full, and failures of git by the prefix that
// names the command. Within a test the steps share one repository and lean on the state left by
// earlier steps, so their order matters. A plain temporary folder stands for a path that is no
// repository.
std::string staged_names(const Repo& repo) { return repo.git({"diff", "--cached", "--name-only"}); }

TEST(GitStaging, StageUnstageDiscard) {
    Repo repo;
    repo.commit_file("a.txt", "a\n", "first");
    repo.write("a.txt", "changed\n");
    repo.write("-dash.txt", "d\n");  // a path beginning with "-" stays a path after "--"
    ASSERT_TRUE(stage_files(repo.path(), {"a.txt", "-dash.txt"}));
    // git lists paths in byte order, and "-" (0x2D) sorts before "a" (0x61).
    EXPECT_EQ(staged_names(repo), "-dash.txt\na.txt\n");
    ASSERT_TRUE(unstage_files(repo.path(), {"a.txt"}));
    // Only the index entry of a.txt goes back; its changed text is still on disk, which gives the
    // discard below something to undo.
    EXPECT_EQ(staged_names(repo), "-dash.txt\n");
    ASSERT_TRUE(discard_files(repo.path(), {"a.txt"}));
    EXPECT_EQ(tarnlex::testing::read_file(repo.root() / "a.txt"), "a\n");

    auto missing = stage_files(repo.path(), {"nope.txt"});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("git add 失败: ")) << missing.error();

    tarnlex::testing::TempDir plain;
    EXPECT_TRUE(stage_files(plain.path().string(), {}));  // nothing to do: no repository test
    // With one path to stage, the repository test does run and gives the refusal.
    EXPECT_EQ(stage_files(plain.path().string(), {"x"}).error(), not_repo());
}

// The first flag reverses the patch, the second picks the working tree instead of the index. Each
// mode undoes the one before it or starts from the state it restored, so the four cannot be
// reordered freely.
TEST(GitApplyPatch, FourModesThroughStandardInput) {
    Repo repo;
    repo.commit_file("a.txt", "one\ntwo\nthree\n", "first");
    repo.write("a.txt", "one\nTWO\nthree\n");
    const std::string patch = "\n" + repo.git({"diff"});  // leading blank line is passed on as is
    // Puts the committed text back on disk, so that the change lives only in the patch string.
    repo.git({"checkout", "--", "a.txt"});

    ASSERT_TRUE(apply_patch(repo.path(), patch, false, false)) << "stage";
    EXPECT_EQ(staged_names(repo), "a.txt\n");
    // Staging goes to the index alone: the file on disk still reads "two".
    EXPECT_EQ(tarnlex::testing::read_file(repo.root() / "a.txt"), "one\ntwo\nthree\n");
    ASSERT_TRUE(apply_patch(repo.path(), patch, true, false)) << "unstage";
    EXPECT_EQ(staged_names(repo), "");
    ASSERT_TRUE(apply_patch(repo.path(), patch, false, true)) << "to the working tree";
    EXPECT_EQ(tarnlex::testing::read_file(repo.root() / "a.txt"), "one\nTWO\nthree\n");
    ASSERT_TRUE(apply_patch(repo.path(), patch, true, true)) << "reverted in the working tree";
    EXPECT_EQ(tarnlex::testing::read_file(repo.root() / "a.txt"), "one\ntwo\nthree\n");

    // Index and file both hold "two" again, while the reversed patch looks for "TWO", so neither
    // has a match. The error names --cached only for the index.
    auto rejected = apply_patch(repo.path(), patch, true, false);  // nothing staged to take back
    ASSERT_FALSE(rejected);
    EXPECT_TRUE(rejected.error().starts_with("git apply --cached 失败: ")) << rejected.error();
    auto rejected_tree = apply_patch(repo.path(), patch, true, true);
    ASSERT_FALSE(rejected_tree);
    EXPECT_TRUE(rejected_tree.error().starts_with("git apply 失败: ")) << rejected_tree.error();
    EXPECT_EQ(apply_patch(repo.path(), " \n\t", false, false).error(), "patch 为空，无可应用的内容");
}

TEST(GitCommitCommand, HashAndRefusals) {
    tarnlex::testing::TempDir plain;
    // The message is checked before the folder: a blank message gives its own error even where
    // there is no repository.
    EXPECT_EQ(commit(plain.path().string(), " \n ").error(), "提交消息不能为空");
    EXPECT_EQ(commit(plain.path().string(), "msg").error(), not_repo());

    Repo repo;
    repo.write("a.txt", "a\n");
    repo.git({"add", "a.txt"});
    auto hash = commit(repo.path(), "  spaced message\n\nbody  ");
    ASSERT_TRUE(hash) << hash.error();
    EXPECT_EQ(*hash, core::trim(repo.git({"rev-parse", "--short", "HEAD"})));
    // The two leading spaces survive, so the message is not trimmed on its way to git. The
    // comparison stops at "body" and leaves the trailing spaces open.
    EXPECT_TRUE(repo.git({"log", "-1", "--format=%B"}).starts_with("  spaced message\n\nbody"));

    auto nothing = commit(repo.path(), "again");
    ASSERT_FALSE(nothing);
    EXPECT_TRUE(nothing.error().starts_with("git commit 失败: ")) << nothing.error();
    // git prints this sentence on standard output, not standard error, so the error text must
    // carry that stream too.
    EXPECT_NE(nothing.error().find("nothing to commit"), std::string::npos) << nothing.error();
}

TEST(GitBranchOps, CreateRenameCheckoutDeleteUpstream) {
    Repo repo;
    repo.add_bare_origin();
    repo.commit_file("a.txt", "1\n", "one");
    // The push also creates origin/main here, which serves below as a start point and as an
    // upstream.
    repo.git({"push", "-q", "origin", "main"});

    // A start point of blanks alone is accepted rather than failing as a revision. The last flag
    // being false leaves main checked out.
    ASSERT_TRUE(create_branch(repo.path(), "topic", std::string("  "), false));
    EXPECT_EQ(current_branch(repo.path()).value(), "main");
    ASSERT_TRUE(create_branch(repo.path(), "work", std::string("origin/main"), true));
    EXPECT_EQ(current_branch(repo.path()).value(), "work");
    // Without an old name the current branch is renamed, here work; the call for topic names a
    // branch that is not checked out.
    ASSERT_TRUE(rename_branch(repo.path(), std::nullopt, "work2"));
    EXPECT_EQ(current_branch(repo.path()).value(), "work2");
    ASSERT_TRUE(rename_branch(repo.path(), std::string("topic"), "topic2"));

    ASSERT_TRUE(set_branch_upstream(repo.path(), "topic2", std::string("origin/main")));
    EXPECT_EQ(core::trim(repo.git({"rev-parse", "--abbrev-ref", "topic2@{upstream}"})), "origin/main");
    // An empty upstream clears the setting instead of naming a branch.
    ASSERT_TRUE(set_branch_upstream(repo.path(), "topic2", std::string("")));
    // run_git gives a result even when git exits nonzero: the assertion shows that git ran, the
    // exit code that topic2 has no upstream left.
    auto upstream = run_git(git_command(repo.path()).arg("rev-parse").arg("--abbrev-ref").arg("topic2@{upstream}"));
    ASSERT_TRUE(upstream);
    EXPECT_NE(upstream->exit_code, 0u);

    ASSERT_TRUE(checkout_branch(repo.path(), "main", false));
    EXPECT_EQ(current_branch(repo.path()).value(), "main");
    // A file named like the branch is not what checkout touches.
    repo.write("topic2", "a file\n");
    ASSERT_TRUE(checkout_branch(repo.path(), "topic2", false));
    EXPECT_EQ(current_branch(repo.path()).value(), "topic2");
    ASSERT_TRUE(checkout_branch(repo.path(), "main", true));

    repo.git({"checkout", "-q", "work2"});
    // This commit is on work2 alone, in neither main nor origin/main, so git refuses a plain
    // delete and only the forced one succeeds.
    repo.commit_file("w.txt", "w\n", "unmerged");
    // git does not delete the branch that is checked out, even by force, so main has to be current
    // before both deletes.
    repo.git({"checkout", "-q", "main"});
    auto refused = delete_branch(repo.path(), "work2", false);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("删除分支 work2 失败: ")) << refused.error();
    ASSERT_TRUE(delete_branch(repo.path(), "work2", true));

    auto failed = checkout_branch(repo.path(), "nosuch", true);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("git checkout -f nosuch 失败: ")) << failed.error();
    auto dup = create_branch(repo.path(), "topic2", std::nullopt, false);
    ASSERT_FALSE(dup);
    EXPECT_TRUE(dup.error().starts_with("创建分支 topic2 失败: ")) << dup.error();

    EXPECT_EQ(create_branch(repo.path(), " ", std::nullopt, false).error(), "分支名不能为空");
    EXPECT_EQ(rename_branch(repo.path(), std::nullopt, "   ").error(), "新分支名不能为空");
    EXPECT_EQ(delete_branch(repo.path(), "", false).error(), "分支名不能为空");
    EXPECT_EQ(checkout_branch(repo.path(), "\t", false).error(), "分支名不能为空");
    tarnlex::testing::TempDir plain;
    EXPECT_EQ(checkout_branch(plain.path().string(), "main", false).error(), not_repo());
}

TEST(GitRemotes, ListAddRenameSetUrlRemove) {
    Repo repo;
    EXPECT_TRUE(list_remotes(repo.path()).value().empty());
    ASSERT_TRUE(add_remote(repo.path(), "origin", "/srv/fetch.git"));
    // With a push URL of its own, origin has two differing lines in git's listing; they must come
    // out as one entry with the fetch URL.
    repo.git({"remote", "set-url", "--push", "origin", "/srv/push.git"});
    auto remotes = list_remotes(repo.path()).value();
    ASSERT_EQ(remotes.size(), 1u);
    EXPECT_EQ(remotes[0].url, "/srv/fetch.git");
    ASSERT_TRUE(rename_remote(repo.path(), "origin", "upstream"));
    ASSERT_TRUE(set_remote_url(repo.path(), "upstream", "/srv/other.git"));
    remotes = list_remotes(repo.path()).value();
    ASSERT_EQ(remotes.size(), 1u);
    EXPECT_EQ(remotes[0].name, "upstream");
    EXPECT_EQ(remotes[0].url, "/srv/other.git");
    ASSERT_TRUE(remove_remote(repo.path(), "upstream"));
    EXPECT_TRUE(list_remotes(repo.path()).value().empty());

    EXPECT_TRUE(remove_remote(repo.path(), "nosuch").error().starts_with("git remote remove 失败: "));
    EXPECT_EQ(add_remote(repo.path(), "  ", "/x").error(), "远程名称和 URL 均不能为空");
    EXPECT_EQ(rename_remote(repo.path(), "a", " ").error(), "远程名称不能为空");
    tarnlex::testing::TempDir plain;
    // The same blank name gives a different error here: for remotes the folder is checked before
    // the arguments, the reverse of commit.
    EXPECT_EQ(add_remote(plain.path().string(), "  ", "/x").error(), not_repo());
    // Listing remotes outside a repository is an empty list, not an error.
    EXPECT_TRUE(list_remotes(plain.path().string()).value().empty());
}

// Values beginning with "-" would reach git as options (--upload-pack=<cmd> runs a command).
TEST(GitOptionRefusals, LeadingDashNeverReachesGit) {
    Repo repo;
    repo.commit_file("a.txt", "1\n", "one");
    const std::string evil = "--upload-pack=touch pwned";
    EXPECT_EQ(add_remote(repo.path(), evil, "/x").error(), bad_remote(evil));
    EXPECT_EQ(add_remote(repo.path(), "ok", "--upload-pack=x").error(), "非法的远程 URL: --upload-pack=x");
    EXPECT_EQ(set_remote_url(repo.path(), "-o", "/x").error(), bad_remote("-o"));
    EXPECT_EQ(remove_remote(repo.path(), "-v").error(), bad_remote("-v"));
    // There is no remote "a" either, yet the error is about "-b": names are checked before git
    // could miss the old one.
    EXPECT_EQ(rename_remote(repo.path(), "a", "-b").error(), bad_remote("-b"));
    EXPECT_EQ(create_branch(repo.path(), "-f", std::nullopt, false).error(), bad_branch("-f"));
    // The start point is held to the same rule as the name, so a valid "ok" does not let it
    // through.
    EXPECT_EQ(create_branch(repo.path(), "ok", std::string("--orphan"), true).error(), bad_branch("--orphan"));
    EXPECT_EQ(rename_branch(repo.path(), std::string("-M"), "x").error(), bad_branch("-M"));
    EXPECT_EQ(delete_branch(repo.path(), "-r", false).error(), bad_branch("-r"));
    EXPECT_EQ(checkout_branch(repo.path(), "--orphan=x", false).error(), bad_branch("--orphan=x"));
    EXPECT_EQ(set_branch_upstream(repo.path(), "-x", std::nullopt).error(), bad_branch("-x"));
    EXPECT_EQ(set_branch_upstream(repo.path(), "main", std::string("-x")).error(), bad_branch("-x"));
    EXPECT_FALSE(std::filesystem::exists(repo.root() / "pwned"));
    // Still only main: the refused calls left no branch behind, not even "ok".
    EXPECT_EQ(repo.git({"branch", "--list"}), "* main\n");
}

}  // namespace
}  // namespace tarnlex::git
