// Status, history, diffs, branches, a commit's files and files at revisions, on real repositories.
#include <gtest/gtest.h>

#include "git/limits.h"
#include "git/reading.h"
#include "git/runner.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace tarnlex::git {
namespace {

using testing::Repo;

// Each case builds its own temporary repository, drives it into a known state with plain git
// commands, then calls one reading function and compares the parsed result with that state. No
// state passes between cases, so every expected count and order follows from the commands above
// it. Results arrive wrapped: value() holds the answer and error() the refusal text. The readers
// differ in what they call a failure: status and log answer a plain directory with an empty
// success, while listing a commit's files there is an error.
TEST(GitStatusCommand, WorkingTreeIndexAndHeader) {
    Repo repo;
    auto unborn = get_status(repo.path()).value();
    EXPECT_TRUE(unborn.is_repo);
    EXPECT_EQ(unborn.branch, "main");  // not "No" from "## No commits yet on main"

    repo.commit_file("tracked.txt", "one\n", "first");
    repo.commit_file("both.txt", "one\n", "second");
    repo.commit_file("gone.txt", "x\n", "third");
    // Porcelain status has two columns, index first and working tree second. This edit is not
    // added, so the index column stays blank and the entry reads as modified with staged false.
    repo.write("tracked.txt", "two\n");                  // " M"
    repo.write("both.txt", "two\n");
    repo.git({"add", "both.txt"});
    // The second edit after the add makes the file differ in both columns. It still gives a single
    // entry, and the index column decides that it counts as staged.
    repo.write("both.txt", "three\n");                   // "MM"
    repo.write("sub/dir/new.txt", "n\n");                // "??" listed file by file with -uall
    repo.write("sub/dir/new2.txt", "n\n");
    repo.write("文件 名.txt", "u\n");                     // non-ASCII path printed as it is
    repo.write("tab\there.txt", "t\n");                  // still quoted with escapes
    // The content is unchanged, so git pairs the removal with the addition as one rename. The
    // entry is filed under the new path, and gone.txt gets none of its own.
    repo.git({"mv", "gone.txt", "moved.txt"});           // "R "

    auto st = get_status(repo.path()).value();
    EXPECT_TRUE(st.is_repo);
    EXPECT_EQ(st.branch, "main");
    // Keyed by path so the checks do not depend on the order of the entries. A path missing from
    // the result yields an empty status and false, which fails the comparison instead of crashing.
    std::map<std::string, std::pair<std::string, bool>> by_path;
    for (const auto& f : st.files) by_path[f.path] = {f.status, f.staged};
    EXPECT_EQ(by_path["tracked.txt"], std::make_pair(std::string("modified"), false));
    EXPECT_EQ(by_path["both.txt"], std::make_pair(std::string("modified"), true));
    EXPECT_EQ(by_path["moved.txt"], std::make_pair(std::string("renamed"), true));
    EXPECT_EQ(by_path["sub/dir/new.txt"], std::make_pair(std::string("untracked"), false));
    EXPECT_EQ(by_path["sub/dir/new2.txt"].first, "untracked");
    EXPECT_EQ(by_path["文件 名.txt"].first, "untracked");
    EXPECT_EQ(by_path["tab\there.txt"].first, "untracked");
    // Staged are both.txt and moved.txt. both.txt is not counted again as modified, which leaves
    // only tracked.txt there. The four untracked are the two files under sub/dir, the non-ASCII
    // name and the one with a tab.
    EXPECT_EQ(st.staged_count, 2u);
    EXPECT_EQ(st.modified_count, 1u);
    EXPECT_EQ(st.untracked_count, 4u);

    // Being outside a repository is an answer, not a failure: value() must succeed here and for
    // the empty path, with is_repo false.
    tarnlex::testing::TempDir plain;
    auto none = get_status(plain.path().string()).value();
    EXPECT_FALSE(none.is_repo);
    EXPECT_TRUE(none.files.empty());
    EXPECT_FALSE(get_status("").value().is_repo);
}

// A file touched but unchanged makes git's own status refresh and rewrite the index, holding
// index.lock meanwhile; the view's status reads, its most frequent, leave the index alone, so the
// user's git does not meet that lock.
TEST(GitStatusCommand, ReadsNeverWriteTheIndex) {
    Repo repo;
    repo.commit_file("a.txt", "one\n", "first");
    const auto index = std::filesystem::path(repo.path()) / ".git" / "index";
    const auto before = std::filesystem::last_write_time(index);
    // Moving the file's time makes it disagree with the time cached in the index, while the
    // content stays equal. That is the state in which an ordinary status finds nothing changed but
    // wants to store the new time.
    std::filesystem::last_write_time(std::filesystem::path(repo.path()) / "a.txt", before - std::chrono::hours(1));
    ASSERT_TRUE(get_status(repo.path()));
    EXPECT_EQ(std::filesystem::last_write_time(index), before);
    // The control half of the test: plain git on the same state must rewrite the index. Without it
    // the check above could pass merely because nothing needed refreshing.
    repo.git({"status", "--porcelain"});
    EXPECT_NE(std::filesystem::last_write_time(index), before) << "git's own status no longer refreshes the index";
}

// A trusted repository's status refreshes the index now and then, so a fresh clone's racily
// clean files are hashed once rather than on every read; never while another git holds the
// lock, and not again within the interval.
TEST(GitStatusCommand, TrustedReadsRefreshTheIndexWhenSafe) {
    namespace fs = std::filesystem;
    // The index an hour old, the file's time changed since it was written: a refresh rewrites it.
    auto touch_and_index_time = [](const Repo& repo) {
        const auto index = fs::path(repo.path()) / ".git" / "index";
        const auto aged = fs::file_time_type::clock::now() - std::chrono::hours(1);
        fs::last_write_time(index, aged);
        // The file ends up two hours old and the index one hour old. The times disagree, so there
        // is something to refresh, and the file is clearly older than the index, so the entry is
        // not racy.
        fs::last_write_time(fs::path(repo.path()) / "a.txt", aged - std::chrono::hours(1));
        return aged;
    };
    const auto index_of = [](const Repo& repo) { return fs::last_write_time(fs::path(repo.path()) / ".git" / "index"); };

    Repo locked;
    locked.commit_file("a.txt", "one\n", "first");
    const auto locked_before = touch_and_index_time(locked);
    // Git takes the index lock by creating this file, so an empty one is enough to look like
    // another git at work. The read must still succeed; only the refresh is given up.
    tarnlex::testing::write_file(fs::path(locked.path()) / ".git" / "index.lock", "");
    ASSERT_TRUE(get_status(locked.path(), Trust::Trusted).value().is_repo);
    EXPECT_EQ(index_of(locked), locked_before) << "refreshed while another git held the lock";
    // The lock belongs to whoever created it, so a read that skips its refresh must also leave the
    // file in place.
    EXPECT_TRUE(fs::exists(fs::path(locked.path()) / ".git" / "index.lock"));

    // An index just written is left alone: refreshed within its files' time granularity, it
    // would stay as racy as it is.
    Repo young;
    young.commit_file("a.txt", "one\n", "first");
    // Only the file's time is moved and the index keeps the time of the commit. The index's age is
    // thus what sets this case apart from the aged one below.
    fs::last_write_time(fs::path(young.path()) / "a.txt", index_of(young) - std::chrono::hours(1));
    const auto young_before = index_of(young);
    ASSERT_TRUE(get_status(young.path(), Trust::Trusted).value().is_repo);
    EXPECT_EQ(index_of(young), young_before);

    Repo repo;
    repo.commit_file("a.txt", "one\n", "first");
    const auto before = touch_and_index_time(repo);
    ASSERT_TRUE(get_status(repo.path(), Trust::Trusted).value().is_repo);
    EXPECT_NE(index_of(repo), before);
    EXPECT_FALSE(fs::exists(fs::path(repo.path()) / ".git" / "index.lock"));
    // Restores the conditions under which the previous read did refresh. The only difference left
    // is that a refresh has just happened, so an unchanged time shows the interval at work.
    const auto aged_again = touch_and_index_time(repo);
    ASSERT_TRUE(get_status(repo.path(), Trust::Trusted).value().is_repo);
    EXPECT_EQ(index_of(repo), aged_again) << "refreshed again within " << limits::kIndexRefreshInterval.count() << " s";
}

TEST(GitStatusCommand, AheadAndBehindAgainstABareRemote) {
    Repo repo;
    repo.add_bare_origin();
    repo.commit_file("a.txt", "1\n", "one");
    repo.git({"push", "-q", "-u", "origin", "main"});
    // The push left origin/main at the first commit, and the next two exist only locally: two
    // ahead, none behind. The comparison uses the local tracking ref, so nothing has to be
    // fetched.
    repo.commit_file("a.txt", "2\n", "two");
    repo.commit_file("a.txt", "3\n", "three");
    auto st = get_status(repo.path()).value();
    EXPECT_EQ(st.branch, "main");
    EXPECT_EQ(st.ahead, 2u);
    EXPECT_EQ(st.behind, 0u);
}

TEST(GitLogCommand, LimitRefAndIgnoredUnsafeRefs) {
    Repo repo;
    EXPECT_TRUE(get_log(repo.path(), std::nullopt, std::nullopt).value().empty());  // no commits yet
    // Twelve commits exceed the default limit, so the ten entries below show the default being
    // applied, and the first entry shows that the newest comes first.
    for (int i = 1; i <= 12; ++i) repo.commit_file("f.txt", std::to_string(i), "commit " + std::to_string(i));
    auto log = get_log(repo.path(), std::nullopt, std::nullopt).value();
    ASSERT_EQ(log.size(), 10u);
    EXPECT_EQ(log[0].message, "commit 12");
    EXPECT_EQ(log[0].author, "Test User");
    EXPECT_FALSE(log[0].hash.empty());
    EXPECT_TRUE(get_log(repo.path(), 0u, std::nullopt).value().empty());
    // The ref is trimmed before use. Two steps back from commit 12 is commit 10, so the walk
    // starts there rather than at HEAD.
    EXPECT_EQ(get_log(repo.path(), 3u, std::string(" HEAD~2 ")).value()[0].message, "commit 10");
    // A ref that fails the shape check is dropped and the log starts from HEAD, hence commit 12. A
    // well-formed ref that does not exist is passed on instead and gives an empty list, as the
    // next check shows.
    for (std::string bad : {"-x", "a b", "--output=/tmp/x"})
        EXPECT_EQ(get_log(repo.path(), 1u, bad).value()[0].message, "commit 12") << bad;
    EXPECT_TRUE(get_log(repo.path(), 1u, std::string("no-such-ref")).value().empty());
    tarnlex::testing::TempDir plain;
    EXPECT_TRUE(get_log(plain.path().string(), std::nullopt, std::nullopt).value().empty());
}

TEST(GitDiffCommand, WorkingTreeAndStaged) {
    Repo repo;
    repo.commit_file("a.txt", "a\nb\n", "first");
    repo.commit_file("b.txt", "b\n", "second");
    // Against the committed text, b is removed and B and c are added, which gives the two
    // additions and one deletion expected below.
    repo.write("a.txt", "a\nB\nc\n");
    repo.write("b.txt", "changed\n");
    // Once added, b.txt matches between working tree and index, so it shows only in the staged
    // diff. Asking for it unstaged by path therefore gives nothing.
    repo.git({"add", "b.txt"});
    auto work = get_diff(repo.path(), std::nullopt, false).value();
    ASSERT_EQ(work.size(), 1u);
    EXPECT_EQ(work[0].path, "a.txt");
    EXPECT_EQ(work[0].additions, 2u);
    EXPECT_EQ(work[0].deletions, 1u);
    auto staged = get_diff(repo.path(), std::nullopt, true).value();
    ASSERT_EQ(staged.size(), 1u);
    EXPECT_EQ(staged[0].path, "b.txt");
    EXPECT_EQ(get_diff(repo.path(), std::string("b.txt"), false).value().size(), 0u);
    // A blank path is not the same as no path: a.txt still has unstaged changes, yet the result is
    // empty rather than the whole diff.
    EXPECT_TRUE(get_diff(repo.path(), std::string("   "), false).value().empty());
}

TEST(GitBranchList, LocalRemoteAndTracking) {
    Repo repo;
    repo.add_bare_origin();
    repo.commit_file("a.txt", "1\n", "one");
    repo.git({"push", "-q", "-u", "origin", "main"});
    // Adds the symbolic ref origin/HEAD. The full listing must report it under its own name and
    // not under that of the branch it points to.
    repo.git({"remote", "set-head", "origin", "main"});
    // Created before the second commit and never pushed, so it has no upstream, and HEAD stays on
    // main.
    repo.git({"branch", "feature"});
    repo.commit_file("a.txt", "2\n", "two");

    auto local = list_branches(repo.path(), false).value();
    ASSERT_EQ(local.size(), 2u);
    EXPECT_EQ(local[0].name, "feature");
    EXPECT_FALSE(local[0].is_current);
    EXPECT_EQ(local[0].upstream, std::nullopt);
    EXPECT_EQ(local[1].name, "main");
    EXPECT_TRUE(local[1].is_current);
    EXPECT_EQ(local[1].upstream, "origin/main");
    EXPECT_EQ(local[1].ahead, 1u);
    // A side with no commits is left unset here, whereas get_status reports behind as 0. Callers
    // of the two functions must not treat the values alike.
    EXPECT_EQ(local[1].behind, std::nullopt);
    EXPECT_EQ(local[1].last_commit, "two");

    auto all = list_branches(repo.path(), true).value();
    std::vector<std::string> names;
    for (const auto& b : all) names.push_back(b.name + (b.is_remote ? " (remote)" : ""));
    EXPECT_EQ(names, (std::vector<std::string>{"feature", "main", "remotes/origin/HEAD (remote)", "remotes/origin/main (remote)"}));
}

TEST(GitCommitFiles, RootCommitRenamesAndRefusals) {
    Repo repo;
    // A root commit has no parent to compare with, so its files must still come out as added.
    auto root = repo.commit_file("a.txt", "alpha\nbeta\ngamma\ndelta\n", "root");
    repo.commit_file("b.txt", "b\n", "add b");
    repo.git({"mv", "a.txt", "renamed.txt"});
    repo.git({"commit", "-q", "-m", "move"});

    auto first = commit_files(repo.path(), root).value();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].path, "a.txt");
    EXPECT_EQ(first[0].status, "added");
    auto moved = commit_files(repo.path(), " HEAD ").value();
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].path, "renamed.txt");
    EXPECT_EQ(moved[0].status, "renamed");
    // A well-formed hash that names no object gives an empty success. Only refs that fail the
    // shape check below are refused with an error.
    EXPECT_TRUE(commit_files(repo.path(), "0123456789abcdef").value().empty());

    // Covers blank refs, inner whitespace, a colon, a leading dash and excess length. 101
    // characters are too many here, though is_safe_ref accepts 200.
    for (const std::string& bad : std::vector<std::string>{"", "  ", "a b", "HEAD:x", std::string(101, 'a'), "--output=/tmp/x", "-p"})
        EXPECT_EQ(commit_files(repo.path(), bad).error(), kBadCommitRef) << bad;
    tarnlex::testing::TempDir plain;
    EXPECT_EQ(commit_files(plain.path().string(), "HEAD").error(), not_repo());
}

TEST(GitCommitFileDiff, OneFileOfOneCommit) {
    Repo repo;
    repo.commit_file("a.txt", "1\n", "one");
    repo.commit_file("a.txt", "2\n", "two");
    auto diff = commit_file_diff(repo.path(), "HEAD", "  a.txt  ").value();
    ASSERT_EQ(diff.size(), 1u);
    EXPECT_EQ(diff[0].path, "a.txt");
    EXPECT_EQ(diff[0].additions, 1u);
    EXPECT_EQ(diff[0].deletions, 1u);
    EXPECT_EQ(commit_file_diff(repo.path(), "-p", "a.txt").error(), kBadCommitRef);
    // Here a blank path is an error, unlike in get_diff, which answers it with an empty list.
    EXPECT_EQ(commit_file_diff(repo.path(), "HEAD", " ").error(), "文件路径为空");
    // This ref has an acceptable shape, so it gets as far as git, and the error carries git's own
    // failure behind the prefix.
    EXPECT_TRUE(commit_file_diff(repo.path(), "nosuch", "a.txt").error().starts_with("git show 失败: "));
}

TEST(GitShowFileAt, ContentMissingPathsAndRefusals) {
    Repo repo;
    // A revision that does not resolve is an error. A path absent from a revision that does
    // resolve gives empty content instead, as the checks below show.
    auto failure = show_file_at(repo.path(), "HEAD", "a.txt");
    ASSERT_FALSE(failure);  // no commits: HEAD does not resolve
    EXPECT_TRUE(failure.error().starts_with("git show HEAD:a.txt 失败: ")) << failure.error();

    auto first = repo.commit_file("a.txt", "first\n", "one");
    repo.commit_file("b.txt", "added later\n", "two");
    // Git words its failure differently when the missing path exists on disk, so this file and
    // nowhere.txt cover two messages that must both end as empty content.
    repo.write("new.txt", "only on disk\n");
    EXPECT_EQ(show_file_at(repo.path(), "HEAD", "a.txt").value(), "first\n");
    EXPECT_EQ(show_file_at(repo.path(), first, "b.txt").value(), "");      // added after that revision
    EXPECT_EQ(show_file_at(repo.path(), "HEAD", "new.txt").value(), "");   // exists on disk, not in HEAD
    EXPECT_EQ(show_file_at(repo.path(), "HEAD", "nowhere.txt").value(), "");
    EXPECT_EQ(show_file_at(repo.path(), "--output=x", "a.txt").error(), kBadCommitRef);
    EXPECT_FALSE(std::filesystem::exists(repo.root() / "x"));
}

}  // namespace
}  // namespace tarnlex::git
