// The git runner against the real git executable.
#include <csignal>
#include <gtest/gtest.h>
#include <thread>

#include "git/runner.h"
#include "support/git_repo.h"
#include "support/eventually.h"
#include "support/process_state.h"
#include "support/temp_dir.h"

namespace tarnlex::git {
namespace {

using testing::Repo;

TEST(GitRunner, RepositoryTestAndCurrentBranch) {
    Repo repo;
    EXPECT_TRUE(is_repo(repo.path()));
    EXPECT_EQ(current_branch(repo.path()).value(), "main");  // unborn branch still has a name

    auto first = repo.commit_file("a.txt", "a\n", "first");
    repo.commit_file("a.txt", "b\n", "second");
    repo.git({"checkout", "-q", "--detach", first});
    // The first commit's id is checked out here, so HEAD names no branch. The answer is still a
    // value, the empty string, and not an error. A folder that is no repository gives the same "",
    // so only is_repo tells the two apart.
    EXPECT_EQ(current_branch(repo.path()).value(), "");

    tarnlex::testing::TempDir plain;
    EXPECT_FALSE(is_repo(plain.path().string()));
    EXPECT_EQ(current_branch(plain.path().string()).value(), "");

    // A bare repository counts: only the exit code is read.
    auto bare = repo.add_bare_origin();
    EXPECT_TRUE(is_repo(bare.string()));
}

TEST(GitRunner, CommandLineAndNonZeroExit) {
    Repo repo;
    auto out = run_git(git_command(repo.path()).arg("config").arg("--get").arg("core.quotepath"));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->stdout_bytes, "false\n");
    // run_git fails only when no result could be had. A git that ran and refused gives a value, so
    // a caller must look at exit_code itself before using the output.
    auto bad = run_git(git_command(repo.path()).arg("no-such-subcommand"));
    ASSERT_TRUE(bad) << bad.error();
    EXPECT_NE(bad->exit_code, 0u);
    EXPECT_FALSE(error_text(*bad).empty());
}

TEST(GitRunner, MissingGitIsASpawnFailure) {
    tarnlex::testing::TempDir dir;
    auto cmd = git_command(dir.path().string());
    // Only the program is replaced, after git_command has built the rest, so the failure comes
    // from starting it.
    cmd.program = "git-that-does-not-exist";
    auto out = run_git(cmd);
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().starts_with("Failed to spawn git: ")) << out.error();
}

TEST(GitRunner, TimeLimitKillsTheWholeGroupAndReapsIt) {
    Repo repo;
    auto pid_file = repo.parent() / "pids";
    // An alias that runs a shell: git, the shell and its sleep all share git's process group.
    auto cmd = git_command(repo.path());
    // $! is the sleep's pid, written to the file before the shell waits, so it can be read after
    // the limit of one second has passed.
    cmd.arg("-c").arg("alias.hang=!sleep 30 & echo $! > '" + pid_file.string() + "'; wait").arg("hang");
    auto start = std::chrono::steady_clock::now();
    auto out = run_with_timeout(cmd, 1);
    // Five seconds lies between the limit of 1 s and the sleep of 30 s: waiting for the sleep to
    // end would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "git 命令超时 (1s)");
    auto text = tarnlex::testing::read_file(pid_file);
    pid_t sleeper = std::stoi(text);
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(tarnlex::testing::eventually([&] { return !tarnlex::testing::process_running(sleeper); }));
}

TEST(GitRunner, SafeRefs) {
    for (std::string ok : {"main", "origin/main", "HEAD~2", "HEAD^", "a..b", "trail/", ".lead", "v1.2_x-y"})
        EXPECT_TRUE(is_safe_ref(ok)) << ok;
    // A leading dash would reach git as an option. Length ends at 200 bytes: 201 letters are
    // refused here and 200 accepted below.
    for (const std::string& bad :
         std::vector<std::string>{"", "-f", "--all", "a b", "a:b", "a@b", "{x}", "*", "a?", "分支", std::string(201, 'a')})
        EXPECT_FALSE(is_safe_ref(bad)) << bad;
    EXPECT_TRUE(is_safe_ref(std::string(200, 'a')));
}

}  // namespace
}  // namespace tarnlex::git
