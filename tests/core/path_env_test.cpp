#include <gtest/gtest.h>

#include "core/path_env.h"
#include "support/temp_dir.h"

using namespace tarnlex::core;
using namespace tarnlex::testing;

TEST(PathEnv, MergeKeepsBaseAndSkipsDuplicatesAndBlanks) {
    struct Case {
        std::string base;
        std::vector<std::string> extra;
        std::string expected;
    };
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
    ScopedEnv volta("VOLTA_HOME", (home / "volta").c_str());
    auto dirs = node_install_dirs();
    ASSERT_EQ(dirs.size(), 2u);
    EXPECT_EQ(dirs[0], (home / ".nvm/versions/node/v20.3.0/bin").string());
    EXPECT_EQ(dirs[1], (home / "volta/bin").string());
}

TEST(PathEnv, RepairedPathStartsWithTheInheritedOne) {
    const std::string inherited = getenv("PATH") ? getenv("PATH") : "";
    EXPECT_TRUE(fix_path_env().starts_with(inherited));
    EXPECT_EQ(getenv("PATH") ? std::string(getenv("PATH")) : std::string(), inherited);
}
