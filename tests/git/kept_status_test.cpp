// A status answered again while nothing changed must never be stale: every kind of change made
// just before a status (by a person's editor, by another git, through a link, to the files git
// reads from outside the work tree) shows in it, exactly as a git run of its own at that moment
// says, in a plain repository, a freshly cloned one whose index is racily clean, a linked work
// tree, and repositories whose answer cannot be kept (a submodule, a work tree inside another).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <sys/stat.h>

#include "core/child_env.h"
#include "core/json_utils.h"
#include "core/text.h"
#include "git/parsers.h"
#include "git/reading.h"
#include "git/repository_state.h"
#include "git/runner.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace tarnlex::git {
namespace {

namespace fs = std::filesystem;
using testing::Repo;

// What git says of the work tree right now, from a run of its own.
std::string truth(const fs::path& dir, Trust trust) {
    auto out = run_git(quoting_paths(read_command(dir.string(), trust)).arg("status").arg("--porcelain=v1").arg("-b").arg("-uall"));
    EXPECT_TRUE(out && out->exit_code == 0);
    GitStatus st = out ? parse_status(output_text(*out)) : GitStatus{};
    st.is_repo = true;
    if (auto git_dir = find_git_dir(dir)) {
        auto state = read_operation(*git_dir);
        st.operation = state.operation;
        if (st.detached) st.branch = state.branch;
    }
    return core::dump_json(to_json(st));
}

std::string answered(const fs::path& dir, Trust trust) {
    auto st = get_status(dir.string(), trust);
    EXPECT_TRUE(st) << (st ? "" : st.error());
    return st ? core::dump_json(to_json(*st)) : std::string();
}

void write_bytes(const fs::path& file, const std::string& text) { tarnlex::testing::write_file(file, text); }

// The file's contents replaced by others of the same size, its times set back to what they were:
// only its inode change time tells.
void rewrite_keeping_times(const fs::path& file, const std::string& text) {
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    write_bytes(file, text);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

fs::path common_dir(const fs::path& work_tree) {
    return fs::path(core::trim(testing::git_in(work_tree, {"rev-parse", "--path-format=absolute", "--git-common-dir"})));
}

struct Change {
    std::string name;
    std::function<void(const fs::path& work_tree, const Repo& repo)> make;
};

// Each change is made after a status has been answered; the next status must show it.
std::vector<Change> changes(const fs::path& outside) {
    return {
        {"a tracked file rewritten in place, same size and times", [](const fs::path& w, const Repo&) { rewrite_keeping_times(w / "src/a.txt", "AAAA\n"); }},
        {"an untracked file deep down", [](const fs::path& w, const Repo&) { write_bytes(w / "src/deep/er/new.txt", "n\n"); }},
        {"a new folder with a file", [](const fs::path& w, const Repo&) { write_bytes(w / "fresh/one.txt", "1\n"); }},
        {"a file written into the new folder", [](const fs::path& w, const Repo&) { write_bytes(w / "fresh/two.txt", "2\n"); }},
        {"a tracked file deleted", [](const fs::path& w, const Repo&) { fs::remove(w / "src/b.txt"); }},
        {"a folder renamed", [](const fs::path& w, const Repo&) { fs::rename(w / "src/deep", w / "src/moved"); }},
        {"a tracked file made executable", [](const fs::path& w, const Repo&) { fs::permissions(w / "top.txt", fs::perms::owner_exec, fs::perm_options::add); }},
        {"a file staged by another git", [](const fs::path& w, const Repo&) { testing::git_in(w, {"add", "src/a.txt"}); }},
        {"a commit by another git", [](const fs::path& w, const Repo&) { testing::git_in(w, {"commit", "-q", "-m", "by hand"}); }},
        {"another branch checked out", [](const fs::path& w, const Repo&) { testing::git_in(w, {"checkout", "-q", "-b", "side"}); }},
        {"an ignore rule for the untracked files", [](const fs::path& w, const Repo&) { write_bytes(w / ".gitignore", "fresh/\n"); }},
        {"the repository's exclude file", [](const fs::path& w, const Repo&) {
             fs::create_directories(common_dir(w) / "info");
             write_bytes(common_dir(w) / "info" / "exclude", "*.txt\n");
         }},
        {"the exclude file emptied again", [](const fs::path& w, const Repo&) { write_bytes(common_dir(w) / "info" / "exclude", ""); }},
        {"the global ignore file", [outside](const fs::path&, const Repo&) { write_bytes(outside / "git" / "ignore", "*.txt\n"); }},
        {"the global ignore file emptied", [outside](const fs::path&, const Repo&) { write_bytes(outside / "git" / "ignore", ""); }},
        {"the configuration names an ignore file of its own", [outside](const fs::path& w, const Repo&) {
             write_bytes(outside / "own-ignore", "*.txt\n");
             testing::git_in(w, {"config", "core.excludesFile", (outside / "own-ignore").string()});
         }},
        {"that ignore file emptied", [outside](const fs::path&, const Repo&) { write_bytes(outside / "own-ignore", ""); }},
        {"the upstream moved back", [](const fs::path& w, const Repo&) {
             testing::git_in(w, {"branch", "-q", "--set-upstream-to=main", "side"});
             testing::git_in(w, {"update-ref", "refs/heads/main", "refs/heads/main~1"});
         }},
        {"refs packed, then the branch moved back", [](const fs::path& w, const Repo&) {
             testing::git_in(w, {"pack-refs", "--all"});
             testing::git_in(w, {"reset", "-q", "--soft", "HEAD~1"});
         }},
        {"a folder replaced by a file of its name", [](const fs::path& w, const Repo&) {
             fs::remove_all(w / "fresh");
             write_bytes(w / "fresh", "now a file\n");
         }},
        {"a file written through a link to its folder", [outside](const fs::path& w, const Repo&) {
             fs::create_directory_symlink(w / "src", outside / "link");
             write_bytes(outside / "link" / "through.txt", "t\n");
         }},
        {"every awkward name deleted", [](const fs::path& w, const Repo&) {
             for (const auto& name : testing::awkward_names()) fs::remove(w / name);
         }},
        {"a file named like a lock", [](const fs::path& w, const Repo&) { write_bytes(w / "src/index.lock", "not git's\n"); }},
        {"a nested repository made", [](const fs::path& w, const Repo&) { testing::git_in(w / "src", {"init", "-q", "inner"}); }},
        {"a detached HEAD", [](const fs::path& w, const Repo&) { testing::git_in(w, {"checkout", "-q", "--detach"}); }},
    };
}

// The kinds of repository the changes are made in: where the work tree is, and its trust.
struct Kind {
    std::string name;
    Trust trust;
    // Makes the work tree from a repository with a first commit; gives its folder.
    std::function<fs::path(const Repo&)> make;
};

std::vector<Kind> kinds() {
    return {
        {"plain", Trust::Untrusted, [](const Repo& repo) { return repo.root(); }},
        {"plain and trusted", Trust::Trusted, [](const Repo& repo) { return repo.root(); }},
        {"fresh clone with a racily clean index, trusted", Trust::Trusted, [](const Repo& repo) {
             const auto clone = repo.parent() / "clone";
             testing::git_in(repo.parent(), {"clone", "-q", "--no-hardlinks", repo.path(), clone.string()});
             // Every entry as new as the index, as a checkout within one second leaves them.
             std::error_code ec;
             fs::last_write_time(clone / ".git" / "index", fs::last_write_time(clone / "src/a.txt"), ec);
             testing::git_in(clone, {"config", "user.name", "Test User"});
             testing::git_in(clone, {"config", "user.email", "test@example.invalid"});
             return clone;
         }},
        {"linked work tree", Trust::Untrusted, [](const Repo& repo) {
             const auto linked = repo.parent() / "linked";
             repo.git({"worktree", "add", "-q", "-b", "linked", linked.string()});
             return linked;
         }},
        {"with a submodule file", Trust::Untrusted, [](const Repo& repo) {
             repo.write(".gitmodules", "");
             return repo.root();
         }},
    };
}

TEST(KeptStatus, EveryChangeMadeJustBeforeAStatusShowsInIt) {
    for (const auto& kind : kinds()) {
        SCOPED_TRACE(kind.name);
        Repo repo;
        tarnlex::testing::TempDir outside;
        core::set_child_env_var("XDG_CONFIG_HOME", outside.path().string());
        fs::create_directories(outside / "git");
        for (const auto& [file, text] : std::vector<std::pair<std::string, std::string>>{
                 {"src/a.txt", "aaaa\n"}, {"src/b.txt", "b\n"}, {"src/deep/c.txt", "c\n"}, {"top.txt", "top\n"}})
            repo.write(file, text);
        repo.git({"add", "."});
        repo.git({"commit", "-q", "-m", "first"});
        // Committed, then changed where the repository itself is worked in.
        testing::change_every_awkward_name(repo);
        repo.write("src/deep/untracked.txt", "u\n");
        const auto work_tree = kind.make(repo);
        EXPECT_EQ(answered(work_tree, kind.trust), truth(work_tree, kind.trust));
        for (const auto& change : changes(outside.path())) {
            SCOPED_TRACE(change.name);
            // Asked twice, so that an answer kept from the first is what the change must undo.
            answered(work_tree, kind.trust);
            const auto before = answered(work_tree, kind.trust);
            change.make(work_tree, repo);
            const auto now = truth(work_tree, kind.trust);
            EXPECT_EQ(answered(work_tree, kind.trust), now);
            EXPECT_NE(now, before) << "the change shows nothing: the case proves nothing";
        }
        core::clear_child_env_override("XDG_CONFIG_HOME");
    }
}

// A status while the user's own git holds the index lock, and after it renamed its lock over the
// index: the answer follows the index git wrote.
TEST(KeptStatus, TheIndexGitWritesThroughItsLockShows) {
    Repo repo;
    repo.commit_file("a.txt", "a\n", "first");
    repo.write("a.txt", "changed\n");
    const auto before = answered(repo.root(), Trust::Untrusted);
    EXPECT_EQ(before, truth(repo.root(), Trust::Untrusted));
    // An index lock taken and dropped unused, as every plain `git status` does.
    write_bytes(repo.root() / ".git" / "index.lock", "");
    fs::remove(repo.root() / ".git" / "index.lock");
    EXPECT_EQ(answered(repo.root(), Trust::Untrusted), before);
    // A staging written as git writes: into the lock, renamed over the index.
    repo.git({"add", "a.txt"});
    const auto staged = answered(repo.root(), Trust::Untrusted);
    EXPECT_EQ(staged, truth(repo.root(), Trust::Untrusted));
    EXPECT_NE(staged, before);
}

// Folders made and removed again and again, as a build does with its output: every status still
// shows what is there at that moment.
TEST(KeptStatus, FoldersThatComeAndGoShowEachTime) {
    Repo repo;
    repo.commit_file("a.txt", "a\n", "first");
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        const auto out = repo.root() / ("out" + std::to_string(i % 3));
        if (i % 2) fs::remove_all(out);
        else write_bytes(out / "sub" / "made.txt", std::to_string(i));
        EXPECT_EQ(answered(repo.root(), Trust::Untrusted), truth(repo.root(), Trust::Untrusted));
    }
}

// A tracked file with another link outside the work tree, written through that link: no watch of
// the work tree hears of it, and the status must show it all the same.
TEST(KeptStatus, AFileWrittenThroughAnotherLinkShows) {
    Repo repo;
    repo.commit_file("a.txt", "aaaa\n", "first");
    const auto link = repo.parent() / "a-link.txt";
    fs::create_hard_link(repo.root() / "a.txt", link);
    answered(repo.root(), Trust::Untrusted);
    const auto before = answered(repo.root(), Trust::Untrusted);
    write_bytes(link, "bbbb\n");
    const auto now = truth(repo.root(), Trust::Untrusted);
    EXPECT_NE(now, before);
    EXPECT_EQ(answered(repo.root(), Trust::Untrusted), now);
}

}  // namespace
}  // namespace tarnlex::git
