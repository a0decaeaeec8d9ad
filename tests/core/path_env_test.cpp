/*
 * Checks how a search path is put together from an inherited PATH, node install folders under a
 * home and what a login shell's profile sets. Temporary folders and scoped environment variables
 * stand in for the person's machine during a test. The repaired path is handed back as text and
 * the environment's own PATH stays as it was.
 */
#include <gtest/gtest.h>

#include "core/path_env.h"
#include "support/temp_dir.h"

using tarnlex::core::fix_path_env;
using tarnlex::core::login_shell_path;
using tarnlex::core::merge_path_entries;
using tarnlex::core::node_install_dirs;
using tarnlex::testing::ScopedEnv;
using tarnlex::testing::TempDir;
using tarnlex::testing::write_file;

TEST(PathEnv, MergeKeepsBaseAndSkipsDuplicatesAndBlanks) {
    struct Case {
        std::string base;
        std::vector<std::string> extra;
        std::string expected;
    };
    // In the first case "/usr/bin/" equals a base entry once its last slash is ignored, " /opt/x "
    // is trimmed, the blank is skipped and "/bin" is already there, so just /opt/x is added.
    const std::vector<Case> cases = {
        {"/usr/bin:/bin", {"/usr/bin/", " /opt/x ", "", "/bin"}, "/usr/bin:/bin:/opt/x"},
        {"", {"/a", "/b", "/a"}, "/a:/b"},
        {"/A", {"/a"}, "/A:/a"},  // case-sensitive file names
    };
    for (const auto& c : cases) EXPECT_EQ(merge_path_entries(c.base, c.extra), c.expected) << c.base;
}

TEST(PathEnv, NodeDirsPickNewestNvmVersionAndVoltaHome) {
    TempDir home;
    write_file(home / ".nvm/versions/node/v18.20.1/bin/node", "");
    write_file(home / ".nvm/versions/node/v20.3.0/bin/node", "");
    std::filesystem::create_directories(home / ".nvm/versions/node/v22.0.0/bin");  // no node inside
    std::filesystem::create_directories(home / "volta/bin");
    std::filesystem::create_directories(home / ".volta/bin");
    ScopedEnv h("HOME", home.path().c_str());
    ScopedEnv nvm("NVM_DIR", nullptr);
    ScopedEnv fnm("FNM_DIR", nullptr);
    ScopedEnv xdg("XDG_DATA_HOME", nullptr);
    // Both volta/bin and .volta/bin exist under the home, so the result shows that VOLTA_HOME is
    // used in place of the usual folder.
    ScopedEnv volta("VOLTA_HOME", (home / "volta").c_str());
    auto dirs = node_install_dirs();
    ASSERT_EQ(dirs.size(), 2u);
    // v22.0.0 is newer but holds no node, so v20.3.0 wins over v18.20.1.
    EXPECT_EQ(dirs[0], (home / ".nvm/versions/node/v20.3.0/bin").string());
    EXPECT_EQ(dirs[1], (home / "volta/bin").string());
}

TEST(PathEnv, RepairedPathStartsWithTheInheritedOne) {
    const std::string inherited = getenv("PATH") ? getenv("PATH") : "";
    // A prefix check, because folders found on the machine running the test may follow the
    // inherited ones.
    EXPECT_TRUE(fix_path_env().starts_with(inherited));
    EXPECT_EQ(getenv("PATH") ? std::string(getenv("PATH")) : std::string(), inherited);
}

// The real probe: a login sh reading the profile of the home it is given. The answer is cached
// for the process, so each case probes in a fresh copy of the test binary.
TEST(PathEnv, LoginShellProfileDecidesTheProbedPath) {
    struct Case {
        const char* profile;
        const char* probed;  // also joins the repaired PATH when not empty
    };
    const Case cases[] = {
        {"echo 'Welcome back'\nPATH=/opt/from-profile:/bin\n", "/opt/from-profile:/bin"},  // greeting lines first
        {"PATH=/opt/from-profile:/bin\nprintf '%s' \"$PATH\"\nexit 3\n", ""},                // a failing shell counts for nothing
    };
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const auto& c : cases) {
        TempDir home;
        write_file(home / ".profile", c.profile);
        ScopedEnv shell("SHELL", "/bin/sh");
        ScopedEnv h("HOME", home.path().c_str());
        // The child exits with 0 only if the probe gives the expected text and the profile's
        // folder is in the repaired PATH exactly when that text is not empty. The second profile
        // prints a path but exits with 3, so both must come out without it.
        EXPECT_EXIT(
            {
                const std::string probed = login_shell_path();
                std::fprintf(stderr, "probed PATH: %s\n", probed.c_str());
                const bool repaired = fix_path_env().find("/opt/from-profile") != std::string::npos;
                std::exit(probed == c.probed && repaired == !probed.empty() ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << c.profile;
    }
}
