// Repositories people really have, built with real git: names git quotes or that are not UTF-8,
// the seven kinds of unmerged entry, merges, rebases and a detached HEAD. Every file the status
// lists must be diffable, stageable and findable in the commit by the path it was listed with.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/path_text.h"
#include "git/changing.h"
#include "git/reading.h"
#include "git/runner.h"
#include "git/sync.h"
#include "support/git_repo.h"

namespace tarnlex::git {
namespace {

using testing::Repo;

std::map<std::string, GitFileChange> by_path(const GitStatus& st) {
    std::map<std::string, GitFileChange> out;
    for (const auto& f : st.files) out[f.path] = f;
    return out;
}

TEST(GitAwkwardNames, EveryListedPathCanBeDiffedStagedAndFoundInTheCommit) {
    // Each name as bytes on disk; the page sees and hands back core::path_to_text of it.
    const auto& names = testing::awkward_names();
    Repo repo;
    testing::change_every_awkward_name(repo);

    auto listed = by_path(get_status(repo.path()).value());
    auto all_diffs = get_diff(repo.path(), std::nullopt, false).value();
    std::set<std::string> diffed;
    for (const auto& d : all_diffs) diffed.insert(d.path);
    for (const auto& n : names) {
        const auto text = core::path_to_text(n);
        ASSERT_TRUE(listed.contains(text)) << text;
        EXPECT_EQ(listed[text].status, "modified") << text;
        EXPECT_TRUE(diffed.contains(text)) << text;
        auto one = get_diff(repo.path(), text, false).value();
        ASSERT_EQ(one.size(), 1u) << text;
        EXPECT_EQ(one[0].path, text);
        EXPECT_EQ(one[0].additions, 1u) << text;
        EXPECT_EQ(one[0].deletions, 1u) << text;
        ASSERT_TRUE(stage_files(repo.path(), {text})) << text;
    }
    // Staging "[x].txt" named that file alone.
    auto after = by_path(get_status(repo.path()).value());
    EXPECT_FALSE(after["x.txt"].staged);
    for (const auto& n : names) EXPECT_TRUE(after[core::path_to_text(n)].staged) << core::path_to_text(n);

    repo.git({"commit", "-q", "-m", "edit"});
    std::set<std::string> committed;
    const auto commit_list = commit_files(repo.path(), "HEAD").value();
    for (const auto& f : commit_list) committed.insert(f.path);
    EXPECT_EQ(committed.size(), names.size());
    for (const auto& n : names) {
        const auto text = core::path_to_text(n);
        EXPECT_TRUE(committed.contains(text)) << text;
        auto diff = commit_file_diff(repo.path(), "HEAD", text).value();
        ASSERT_EQ(diff.size(), 1u) << text;
        EXPECT_EQ(diff[0].path, text);
        EXPECT_EQ(show_file_at(repo.path(), "HEAD", text).value(), "two\n") << text;
    }
    // What a first push would send names them the same way.
    repo.add_bare_origin();
    std::set<std::string> to_push;
    const auto preview = push_preview(repo.path(), "origin", std::nullopt, std::nullopt).value();
    for (const auto& f : preview.files) to_push.insert(f.path);
    for (const auto& n : names) EXPECT_TRUE(to_push.contains(core::path_to_text(n))) << core::path_to_text(n);

    // A rename inside the folder "a b" and a discard of one of the quoted names.
    repo.git({"mv", "a b/c.txt", "a b/d e.txt"});
    repo.write("caf\xE9.txt", "three\n");
    ASSERT_TRUE(discard_files(repo.path(), {core::path_to_text("caf\xE9.txt")}));
    auto renamed = by_path(get_status(repo.path()).value());
    EXPECT_EQ(renamed["a b/d e.txt"].status, "renamed");
    EXPECT_FALSE(renamed.contains(core::path_to_text("caf\xE9.txt")));
    auto staged = get_diff(repo.path(), std::nullopt, true).value();
    ASSERT_EQ(staged.size(), 1u);
    EXPECT_EQ(staged[0].path, "a b/d e.txt");
}

// Seven files, one per unmerged pair, from one merge: both changed (UU), both added (AA), deleted
// by us or them (DU, UD), and a file both sides renamed apart (DD, AU, UA).
TEST(GitAwkwardNames, TheSevenUnmergedPairsAreConflictsAndTheConflictedHaveTheirDiff) {
    Repo repo;
    repo.write("uu", "1\n2\n3\n");
    repo.write("du", "x\n");
    repo.write("ud", "x\n");
    repo.write("r", "r\n");
    repo.git({"add", "-A"});
    repo.git({"commit", "-q", "-m", "base"});
    repo.git({"checkout", "-q", "-b", "other"});
    repo.write("uu", "1\nTHEIRS\n3\n");
    repo.write("aa", "theirs\n");
    repo.git({"rm", "-q", "du"});
    repo.write("ud", "y\n");
    repo.git({"mv", "r", "r-theirs"});
    repo.git({"add", "-A"});
    repo.git({"commit", "-q", "-m", "theirs"});
    repo.git({"checkout", "-q", "main"});
    repo.write("uu", "1\nOURS\n3\n");
    repo.write("aa", "ours\n");
    repo.write("du", "z\n");
    repo.git({"rm", "-q", "ud"});
    repo.git({"mv", "r", "r-ours"});
    repo.git({"add", "-A"});
    repo.git({"commit", "-q", "-m", "ours"});
    auto merge = core::hidden_command("git");
    merge.cwd = repo.root();
    merge.arg("merge").arg("other");
    ASSERT_TRUE(core::run_hidden(merge, std::chrono::seconds(30)));

    auto st = get_status(repo.path()).value();
    EXPECT_EQ(st.operation, "merge");
    EXPECT_EQ(st.branch, "main");
    auto files = by_path(st);
    for (const char* name : {"uu", "aa", "du", "ud", "r", "r-ours", "r-theirs"}) {
        ASSERT_TRUE(files.contains(name)) << name;
        EXPECT_EQ(files[name].status, "conflict") << name;
        EXPECT_FALSE(files[name].staged) << name;
    }
    EXPECT_EQ(st.staged_count, 0u);

    std::map<std::string, GitFileDiff> diffs;
    const auto unstaged = get_diff(repo.path(), std::nullopt, false).value();
    for (const auto& d : unstaged) diffs[d.path] = d;
    for (const char* name : {"uu", "aa"}) {
        ASSERT_TRUE(diffs.contains(name)) << name;
        EXPECT_TRUE(diffs[name].diff.starts_with(std::string("diff --cc ") + name)) << diffs[name].diff;
        EXPECT_NE(diffs[name].diff.find("<<<<<<< HEAD"), std::string::npos);
        EXPECT_EQ(diffs[name].additions, 5u) << diffs[name].diff;  // both sides and the three markers
        EXPECT_EQ(diffs[name].diff.find("Unmerged path"), std::string::npos);
    }
    auto one = get_diff(repo.path(), std::string("uu"), false).value();
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].path, "uu");
    EXPECT_TRUE(get_diff(repo.path(), std::nullopt, true).value().empty());
}

// What HEAD is on and what is in progress, the same through the status and the current-branch query.
TEST(GitAwkwardNames, OperationsInProgressAndDetachedHead) {
    for (const auto& c : testing::operation_cases()) {
        Repo repo;
        c.make(repo);
        auto st = get_status(repo.path()).value();
        EXPECT_EQ(st.operation, c.operation) << c.name;
        EXPECT_EQ(st.branch, c.branch) << c.name;
        EXPECT_EQ(st.detached, c.detached) << c.name;
        EXPECT_EQ(current_branch(repo.path()).value(), st.branch) << c.name;
    }
}

}  // namespace
}  // namespace tarnlex::git
