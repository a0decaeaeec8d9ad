// Text clicked in a terminal resolved to an existing path: quotes, positions, URLs, home.
#include <gtest/gtest.h>

#include "files/terminal_path.h"
#include "support/temp_dir.h"

namespace tarnlex::files {
namespace {

using tarnlex::testing::ScopedEnv;
using tarnlex::testing::TempDir;
using tarnlex::testing::write_file;

TEST(TerminalPath, ResolvesWhatTerminalsPrint) {
    TempDir dir;
    // "~" is expanded from HOME, so the variable points into the temporary folder while the test
    // runs.
    ScopedEnv home("HOME", (dir / "home").string().c_str());
    const std::string base = (dir / "proj").string();
    write_file(dir / "proj/src/main.rs", "");
    write_file(dir / "proj/a b.txt", "");
    write_file(dir / "home/notes.md", "");
    const std::string main_rs = base + "/src/main.rs";
    struct Case {
        std::string raw;
        // The folder relative text is resolved against. Without it, or when it is blank, only
        // absolute paths, file URLs and "~" can resolve.
        std::optional<std::string> base;
        std::optional<std::string> want;
    };
    // The first case runs through all the steps: the trailing comma and the quotes go, then
    // ":12:5", and "src/main.rs" is joined to the base. A folder is as good a result as a file,
    // but a path that does not exist gives none.
    const std::vector<Case> cases = {
        {"\"src/main.rs:12:5\",", base, main_rs},
        {"src/main.rs(12,5)", base, main_rs},
        {"src/main.rs (12)", base, main_rs},
        {"src\\main.rs:12", base, main_rs},
        {"`" + main_rs + ":10`", std::nullopt, main_rs},
        {"(file://" + base + "/a%20b.txt)", std::nullopt, base + "/a b.txt"},
        {"file://localhost" + main_rs + ":3", std::nullopt, main_rs},
        {"~/notes.md", std::nullopt, (dir / "home").string() + "/notes.md"},
        {"src", base, base + "/src"},
        {"src/main.rs", std::nullopt, std::nullopt},
        {"src/main.rs", std::string("  "), std::nullopt},
        {"  ", base, std::nullopt},
        {"(),.;", base, std::nullopt},
        {"「报告.md」", base, std::nullopt},
        {"missing.rs:1", base, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolve_terminal_path(c.raw, c.base), c.want) << c.raw;
    }
}

TEST(TerminalPath, Pieces) {
    // The colon after a drive letter is not a position, with or without a path behind it.
    EXPECT_EQ(strip_position_suffix("C:\\a\\b.rs:10"), "C:\\a\\b.rs");
    EXPECT_EQ(strip_position_suffix("C:"), "C:");
    // At most two numbers are taken off, line and column, so the first of three stays.
    EXPECT_EQ(strip_position_suffix("a.rs:1:2:3"), "a.rs:1");
    EXPECT_EQ(strip_position_suffix("a.rs(1:2)"), "a.rs");
    // Parentheses are removed only around numbers; here they belong to the name.
    EXPECT_EQ(strip_position_suffix("f(x)"), "f(x)");
    // The slash before a drive letter is dropped, and an incomplete escape such as "%2" is kept as
    // text.
    EXPECT_EQ(file_url_to_path("file:///C:/x%2"), "C:/x%2");
    // Escapes are decoded to bytes, and these three together form one UTF-8 character.
    EXPECT_EQ(file_url_to_path("FILE:///tmp/%E6%96%87"), "/tmp/文");
    EXPECT_EQ(file_url_to_path("File:///tmp"), std::nullopt);
    EXPECT_EQ(file_url_to_path("file://"), std::nullopt);
    EXPECT_EQ(clean_terminal_text("「报告.md」"), "「报告.md");
    // Nested marks are peeled from both ends until a character that belongs to the name is
    // reached.
    EXPECT_EQ(clean_terminal_text("[<\"x.txt\">]。"), "x.txt");
}

}  // namespace
}  // namespace tarnlex::files
