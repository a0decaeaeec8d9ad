// Fetch, pull, push and the push preview against a local bare remote.
#include <gtest/gtest.h>

#include "git/changing.h"
#include "git/runner.h"
#include "git/sync.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace tarnlex::git {
namespace {

using testing::Repo;

// Each case sets a local bare repository up as the remote, calls a sync function, and reads refs
// with plain git to see what really moved. Success is judged by commit hashes on the receiving
// side, and failure by the exact error text. Names of unacceptable shape are refused with a fixed
// message, while well-formed but unknown remotes reach git and return its failure behind the
// command's name. The helper here returns the trimmed hash of a ref in the bare repository.
std::string remote_ref(const std::filesystem::path& bare, const std::string& ref) {
    return core::trim(testing::git_in(bare, {"rev-parse", "--verify", "--quiet", ref}));
}

TEST(GitPush, RefspecsTagsAndFailures) {
    Repo repo;
    auto bare = repo.add_bare_origin();
    auto head = repo.commit_file("a.txt", "1\n", "one");

    ASSERT_TRUE(push(repo.path(), std::string("origin"), false, std::string("main:main")));
    EXPECT_EQ(remote_ref(bare, "refs/heads/main"), head);
    // The destination may differ from the source: the remote gains a branch named copy at the same
    // commit as main.
    ASSERT_TRUE(push(repo.path(), std::string("origin"), false, std::string("main:copy")));
    EXPECT_EQ(remote_ref(bare, "refs/heads/copy"), head);

    // These are an empty source, which git would read as a deletion, a leading plus, which would
    // force the update, a destination starting with a dash, a space, and a second colon.
    for (std::string bad : {":main", "+main", "main:-x", "a b", "main:a:b"})
        EXPECT_EQ(push(repo.path(), std::string("origin"), false, bad).error(), "非法的 refspec: " + bad) << bad;

    repo.git({"tag", "v1"});
    // The remote's main is already up to date, so the tag arriving there is the effect of the flag
    // alone.
    ASSERT_TRUE(push(repo.path(), std::string("origin"), true, std::string("main")));
    // ^{commit} follows a tag to the commit it names, so the comparison with head holds for
    // lightweight and annotated tags alike.
    EXPECT_EQ(remote_ref(bare, "refs/tags/v1^{commit}"), head);

    auto failed = push(repo.path(), std::string("nosuch"), false, std::string("main"));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("git push nosuch main 失败: ")) << failed.error();
    // Without a remote the refspec is neither checked nor used, yet named in the failure.
    auto no_upstream = push(repo.path(), std::nullopt, false, std::string(":bad"));
    ASSERT_FALSE(no_upstream);
    EXPECT_TRUE(no_upstream.error().starts_with("git push :bad 失败: ")) << no_upstream.error();
    EXPECT_EQ(push(repo.path(), std::string("--receive-pack=touch pwned"), false, std::nullopt).error(),
              bad_remote("--receive-pack=touch pwned"));
    // The command inside the option would have created this file, so its absence shows that the
    // option was refused before it could take effect.
    EXPECT_FALSE(std::filesystem::exists(repo.root() / "pwned"));
}

TEST(GitFetchPull, FromABareRemote) {
    Repo upstream;
    auto bare = upstream.add_bare_origin();
    upstream.commit_file("a.txt", "1\n", "one");
    upstream.git({"push", "-q", "origin", "main"});

    tarnlex::testing::TempDir tmp;
    auto clone = tmp / "clone";
    // Cloned before the second commit, so the clone's origin/main starts one behind and the fetch
    // below has a visible effect.
    testing::git_in(tmp.path(), {"clone", "-q", bare.string(), clone.string()});
    testing::git_in(clone, {"config", "user.name", "Other"});
    testing::git_in(clone, {"config", "user.email", "other@example.invalid"});

    auto second = upstream.commit_file("a.txt", "2\n", "two");
    upstream.git({"push", "-q", "origin", "main"});
    ASSERT_TRUE(fetch(clone.string(), std::string("origin")));
    EXPECT_EQ(core::trim(testing::git_in(clone, {"rev-parse", "origin/main"})), second);
    // The one value with a leading dash that is accepted as a remote here. The others further down
    // are refused, even a plain -q.
    ASSERT_TRUE(fetch(clone.string(), std::string("--all")));
    ASSERT_TRUE(fetch(clone.string(), std::string("")));
    // An empty branch counts as none given. The earlier fetches moved only origin/main, and this
    // pull is what brings HEAD to the second commit.
    ASSERT_TRUE(pull(clone.string(), std::string("origin"), std::string(""), true));
    EXPECT_EQ(core::trim(testing::git_in(clone, {"rev-parse", "HEAD"})), second);

    auto third = upstream.commit_file("a.txt", "3\n", "three");
    upstream.git({"push", "-q", "origin", "main"});
    // No fetch precedes this one, so the pull has to bring over the third commit itself.
    ASSERT_TRUE(pull(clone.string(), std::string("origin"), std::string("main"), false));
    EXPECT_EQ(core::trim(testing::git_in(clone, {"rev-parse", "HEAD"})), third);

    auto missing = fetch(clone.string(), std::string("nosuch"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("git fetch nosuch 失败: ")) << missing.error();
    // Unlike the message for fetch, the one for pull does not name the remote.
    EXPECT_TRUE(pull(clone.string(), std::string("nosuch"), std::nullopt, false).error().starts_with("git pull 失败: "));

    EXPECT_EQ(fetch(clone.string(), std::string("--upload-pack=touch pwned")).error(), bad_remote("--upload-pack=touch pwned"));
    EXPECT_EQ(pull(clone.string(), std::string("-q"), std::nullopt, false).error(), bad_remote("-q"));
    EXPECT_EQ(pull(clone.string(), std::string("origin"), std::string("--upload-pack=x"), false).error(),
              bad_branch("--upload-pack=x"));
    EXPECT_FALSE(std::filesystem::exists(clone / "pwned"));
    tarnlex::testing::TempDir plain;
    EXPECT_EQ(fetch(plain.path().string(), std::nullopt).error(), not_repo());
}

TEST(GitPushPreview, WithAndWithoutATrackingRef) {
    Repo repo;
    repo.add_bare_origin();
    repo.commit_file("a.txt", "1\n", "one");
    repo.commit_file("dir/b.txt", "b\n", "two");

    // Nothing on the remote yet: the branch's history, every file added against the empty tree.
    auto fresh = push_preview(repo.path(), "origin", std::nullopt, std::nullopt).value();
    EXPECT_EQ(fresh.local_branch, "main");
    EXPECT_EQ(fresh.remote_branch, "main");
    EXPECT_FALSE(fresh.remote_ref_exists);
    // With no tracking ref to subtract, both commits count as unpushed. Commits are listed newest
    // first and files by path.
    ASSERT_EQ(fresh.commits.size(), 2u);
    EXPECT_EQ(fresh.commits[0].message, "two");
    ASSERT_EQ(fresh.files.size(), 2u);
    EXPECT_EQ(fresh.files[0].path, "a.txt");
    EXPECT_EQ(fresh.files[0].status, "added");
    EXPECT_EQ(fresh.files[1].path, "dir/b.txt");

    // The push also moves the local origin/main to the second commit. From here on the preview
    // covers only what comes after it.
    repo.git({"push", "-q", "origin", "main"});
    repo.commit_file("a.txt", "changed\n", "three");
    repo.git({"mv", "dir/b.txt", "dir/c.txt"});
    repo.git({"commit", "-q", "-m", "four"});
    // The branch name is trimmed before use. The file list is the net difference between the
    // tracking ref and the branch: a.txt from commit three, and the move from commit four as a
    // single renamed entry.
    auto tracked = push_preview(repo.path(), "origin", std::string("  main "), std::nullopt).value();
    EXPECT_TRUE(tracked.remote_ref_exists);
    ASSERT_EQ(tracked.commits.size(), 2u);
    EXPECT_EQ(tracked.commits[0].message, "four");
    EXPECT_EQ(tracked.commits[1].message, "three");
    ASSERT_EQ(tracked.files.size(), 2u);
    EXPECT_EQ(tracked.files[0].path, "a.txt");
    EXPECT_EQ(tracked.files[0].status, "modified");
    EXPECT_EQ(tracked.files[1].path, "dir/c.txt");
    EXPECT_EQ(tracked.files[1].status, "renamed");

    // A well-formed name that does not exist and a malformed one give different errors. The
    // malformed one here contains a colon, which would turn it into a refspec.
    EXPECT_EQ(push_preview(repo.path(), "origin", std::string("nosuch"), std::nullopt).error(), "本地分支不存在: nosuch");
    EXPECT_EQ(push_preview(repo.path(), "origin", std::string("a:b"), std::nullopt).error(), "非法的本地分支名: a:b");
    EXPECT_EQ(push_preview(repo.path(), "origin", std::nullopt, std::string("-x")).error(), "非法的远端分支名: -x");
    EXPECT_EQ(push_preview(repo.path(), "--output=x", std::nullopt, std::nullopt).error(), bad_remote("--output=x"));

    repo.git({"checkout", "-q", "--detach", "HEAD"});
    // A blank local branch falls back to the current one. With HEAD detached there is none, so the
    // preview is refused rather than guessing.
    EXPECT_EQ(push_preview(repo.path(), "origin", std::string(" "), std::nullopt).error(),
              "当前处于游离 HEAD（detached），无法确定推送分支");
}

}  // namespace
}  // namespace tarnlex::git
