// A project's instruction file as the editor reads and writes it.
#include <sys/stat.h>

#include "claude_settings/claude_md.h"
#include "support/temp_dir.h"

namespace tarnlex::claude_settings::test {
namespace {

namespace fs = std::filesystem;
using tarnlex::testing::read_file;
using tarnlex::testing::write_file;

TEST(ClaudeMd, ReadAndWrite) {
    tarnlex::testing::TempDir project;
    const std::string dir = project.path().string();
    EXPECT_EQ(*read_claude_md(dir, std::nullopt), "");
    write_file(project / "AGENTS.md", "agents");
    EXPECT_EQ(*read_claude_md(dir, "AGENTS.md"), "agents");

    ASSERT_TRUE(write_claude_md(dir, "rules", std::nullopt));
    EXPECT_EQ(read_file(project / "CLAUDE.md"), "rules");
    ::chmod((project / "CLAUDE.md").c_str(), 0600);
    ASSERT_TRUE(write_claude_md(dir, "new rules", std::nullopt));
    EXPECT_EQ(read_file(project / "CLAUDE.md"), "new rules");
    EXPECT_EQ(tarnlex::testing::mode_of(project / "CLAUDE.md"), 0600u);  // mode kept

    // A linked file is changed where it lies.
    write_file(project / "shared" / "RULES.md", "shared");
    fs::create_symlink(project / "shared" / "RULES.md", project / "LINKED.md");
    ASSERT_TRUE(write_claude_md(dir, "via link", "LINKED.md"));
    EXPECT_TRUE(fs::is_symlink(project / "LINKED.md"));
    EXPECT_EQ(read_file(project / "shared" / "RULES.md"), "via link");

    const fs::path missing = project / "none" / "CLAUDE.md";
    EXPECT_EQ(write_claude_md((project / "none").string(), "x", std::nullopt).error(),
              "写入 " + missing.string() + " 失败: No such file or directory");
    fs::create_directory(project / "folder.md");
    EXPECT_EQ(read_claude_md(dir, "folder.md").error().rfind("读取 " + (project / "folder.md").string() + " 失败: ", 0), 0u);
}

// A write that cannot complete leaves the old content whole (it used to truncate first).
TEST(ClaudeMd, FailedWriteKeepsTheOldFile) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    tarnlex::testing::TempDir project;
    write_file(project / "CLAUDE.md", "precious");
    ::chmod(project.path().c_str(), 0500);
    auto failed = write_claude_md(project.path().string(), "x", std::nullopt);
    ::chmod(project.path().c_str(), 0700);
    EXPECT_FALSE(failed);
    EXPECT_EQ(read_file(project / "CLAUDE.md"), "precious");
}

}  // namespace
}  // namespace tarnlex::claude_settings::test
