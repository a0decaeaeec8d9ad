// A project's instruction file as the editor reads and writes it.
#include <csignal>
#include <sys/resource.h>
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

// A write that cannot complete leaves the old content whole (an in-place write truncated it
// first). The file-size limit makes the write fail, for root too.
TEST(ClaudeMd, FailedWriteKeepsTheOldFile) {
    tarnlex::testing::TempDir project;
    write_file(project / "CLAUDE.md", "precious");
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    small.rlim_cur = 4;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto failed = write_claude_md(project.path().string(), "much longer than four bytes", std::nullopt);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(failed);
    EXPECT_EQ(read_file(project / "CLAUDE.md"), "precious");
}

}  // namespace
}  // namespace tarnlex::claude_settings::test
