// The filter drivers an untrusted read blanks: the list kept per folder is renewed by every
// change to a file git reads its configuration from, and a kept list starts no git.
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "git/filter_drivers.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace tarnlex::git {
namespace {

namespace fs = std::filesystem;
using testing::git_in;
using testing::Repo;
using tarnlex::testing::ScopedEnv;
using tarnlex::testing::TempDir;
using Drivers = std::set<std::string>;

void append(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::app) << text;
}

// A private HOME, and a `git` first on PATH that counts its runs before handing over to git.
class FilterDrivers : public ::testing::Test {
protected:
    TempDir dir;
    ScopedEnv home{"HOME", dir.path().c_str()};
    ScopedEnv xdg{"XDG_CONFIG_HOME", nullptr};
    fs::path runs = dir / "runs";
    std::string path_value = (dir / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    ScopedEnv path{"PATH", path_value.c_str()};
    Repo repo;

    FilterDrivers() {
        append(dir / "bin" / "git", "#!/bin/sh\necho run >> '" + runs.string() + "'\nexec /usr/bin/git \"$@\"\n");
        ::chmod((dir / "bin" / "git").c_str(), 0755);
    }
    // Moves every configuration file's time an hour back, as if written long ago: past the
    // clock's granularity, a file's state alone tells whether it changed.
    void settle() const {
        for (const auto& f : {repo.root() / ".git/config", dir / ".gitconfig", dir / ".config/git/config", dir / "extra.cfg",
                              repo.root() / "sub/.git/config"}) {
            std::error_code ec;
            if (fs::exists(f)) fs::last_write_time(f, fs::file_time_type::clock::now() - std::chrono::hours(1), ec);
        }
    }
    std::size_t git_runs() const {
        std::ifstream in(runs);
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    }
    // The drivers listed, and how many git runs listing them took.
    std::pair<Drivers, std::size_t> listed(const std::string& folder) {
        const auto before = git_runs();
        auto drivers = configured_filter_drivers(folder);
        return {drivers, git_runs() - before};
    }
};

TEST_F(FilterDrivers, EveryConfigurationFileChangeIsSeenAndAKeptListStartsNoGit) {
    // Just written: kept with its bytes, which the next look compares as well as its state.
    EXPECT_EQ(listed(repo.path()), std::make_pair(Drivers{}, std::size_t{2}));
    EXPECT_EQ(listed(repo.path()), std::make_pair(Drivers{}, std::size_t{0}));
    // Changed while still recent: listed again.
    repo.git({"config", "filter.fresh.clean", "x"});
    EXPECT_EQ(listed(repo.path()).first, Drivers{"fresh"});
    repo.git({"config", "--unset", "filter.fresh.clean"});
    EXPECT_EQ(listed(repo.path()).first, Drivers{});
    settle();
    EXPECT_EQ(listed(repo.path()), std::make_pair(Drivers{}, std::size_t{2}));
    EXPECT_EQ(listed(repo.path()), std::make_pair(Drivers{}, std::size_t{0}));

    struct Change {
        const char* what;
        std::function<void()> make;
        Drivers expected;
    };
    const std::vector<Change> changes = {
        {"the repository's own file", [&] { repo.git({"config", "filter.lfs.v2.clean", "x"}); }, {"lfs.v2"}},
        {"~/.gitconfig made", [&] { append(dir / ".gitconfig", "[filter \"home\"]\n\tsmudge = y\n"); }, {"lfs.v2", "home"}},
        {"~/.config/git/config made", [&] { append(dir / ".config/git/config", "[filter \"xdg\"]\n\tclean = z\n"); },
         {"lfs.v2", "home", "xdg"}},
        {"~/.gitconfig written again, same size",
         [&] {
             fs::remove(dir / ".gitconfig");
             append(dir / ".gitconfig", "[filter \"hoMe\"]\n\tsmudge = y\n");
         },
         {"lfs.v2", "hoMe", "xdg"}},
        {"the entry removed", [&] { repo.git({"config", "--unset", "filter.lfs.v2.clean"}); }, {"hoMe", "xdg"}},
    };
    for (const auto& change : changes) {
        change.make();
        auto [drivers, runs] = listed(repo.path());
        EXPECT_EQ(drivers, change.expected) << change.what;
        EXPECT_GT(runs, 0u) << change.what;
        settle();
        EXPECT_EQ(listed(repo.path()).first, change.expected) << change.what;
        EXPECT_EQ(listed(repo.path()), std::make_pair(change.expected, std::size_t{0})) << change.what;
    }
}

TEST_F(FilterDrivers, IncludedFilesAndAnotherRepositoryBelowAreSeen) {
    // An included file may change without the including one changing: listed every time.
    repo.git({"config", "include.path", (dir / "extra.cfg").string()});
    EXPECT_EQ(listed(repo.path()).first, Drivers{});
    append(dir / "extra.cfg", "[filter \"inc\"]\n\tclean = x\n");
    EXPECT_EQ(listed(repo.path()), std::make_pair(Drivers{"inc"}, std::size_t{2}));

    // A folder of the work tree, then a repository of its own made there.
    repo.git({"config", "--unset", "include.path"});
    fs::create_directories(repo.root() / "sub" / "deeper");
    const auto deeper = (repo.root() / "sub" / "deeper").string();
    settle();
    EXPECT_EQ(listed(deeper).first, Drivers{});
    EXPECT_EQ(listed(deeper).second, 0u);
    git_in(repo.root() / "sub", {"init", "-q"});
    git_in(repo.root() / "sub", {"config", "filter.inner.clean", "x"});
    settle();
    EXPECT_EQ(listed(deeper).first, Drivers{"inner"});

    // Outside any work tree the list is not kept.
    TempDir plain;
    append(dir / ".gitconfig", "[filter \"home\"]\n\tsmudge = y\n");
    EXPECT_EQ(listed(plain.path().string()), std::make_pair(Drivers{"home"}, std::size_t{2}));
    EXPECT_EQ(listed(plain.path().string()), std::make_pair(Drivers{"home"}, std::size_t{2}));
}

}  // namespace
}  // namespace tarnlex::git
