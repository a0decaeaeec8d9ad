// Trust marking in .claude.json: only the two flags change, an unreadable file is never
// replaced, the file keeps its owner-only mode.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/json_utils.h"
#include "support/temp_dir.h"
#include "transcripts/trust.h"

namespace tarnlex::transcripts::claude_sessions {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json read_json(const fs::path& p) { return core::parse_json_or_throw(tarnlex::testing::read_file(p)); }
// Keeps the permission bits only; st_mode also holds the file type, which would break the
// comparison with 0600.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

TEST(Trust, MarksTheProjectAndKeepsEverythingElse) {
    tarnlex::testing::TempDir dir;
    fs::path file = dir / ".claude.json";
    // The file does not exist yet, so this call has to create it, with both flags.
    ASSERT_TRUE(ensure_project_trusted_in(file, "/work/app"));
    EXPECT_EQ(read_json(file), core::parse_json_or_throw(R"({"projects":{"/work/app":{"hasCompletedProjectOnboarding":true,"hasTrustDialogAccepted":true}}})"));
    EXPECT_EQ(mode_of(file), 0600u);

    // The flag starts as the string "true", so the later check proves that it became a boolean. In
    // the raw string the doubled backslashes are JSON escapes: the key is C:\W\A.
    tarnlex::testing::write_file(file, R"({"userID":"u","projects":{"C:\\W\\A":{"hasTrustDialogAccepted":"true","x":1}}})");
    ::chmod(file.c_str(), 0600);
    ASSERT_TRUE(ensure_project_trusted_in(file, "C:\\W\\A"));
    json doc = read_json(file);
    EXPECT_EQ(doc["userID"], "u");
    EXPECT_EQ(doc["projects"]["C:\\W\\A"]["hasTrustDialogAccepted"], true);
    EXPECT_EQ(doc["projects"]["C:\\W\\A"]["x"], 1);
    // The project is also entered under its forward-slash spelling, a key the seeded file did not
    // have.
    EXPECT_EQ(doc["projects"]["C:/W/A"]["hasCompletedProjectOnboarding"], true);
    EXPECT_EQ(mode_of(file), 0600u);

    // Already marked: nothing is written.
    auto before = fs::last_write_time(file);
    const std::string text = tarnlex::testing::read_file(file);
    ASSERT_TRUE(ensure_project_trusted_in(file, "C:\\W\\A"));
    EXPECT_EQ(tarnlex::testing::read_file(file), text);
    // Equal text alone would not reveal a rewrite with the same bytes; the time does.
    EXPECT_EQ(fs::last_write_time(file), before);
    // A path of blanks counts as success without creating a file.
    EXPECT_TRUE(ensure_project_trusted_in(dir / "untouched.json", "   "));
    EXPECT_FALSE(fs::exists(dir / "untouched.json"));
}

TEST(Trust, RefusesFilesItCannotUnderstand) {
    tarnlex::testing::TempDir dir;
    fs::path file = dir / ".claude.json";
    // Valid JSON, so this meets the shape check and not the parse error.
    tarnlex::testing::write_file(file, "[1, 2]");
    auto array = ensure_project_trusted_in(file, "/p");
    ASSERT_FALSE(array);
    EXPECT_EQ(array.error(), ".claude.json 顶层不是 JSON 对象");
    tarnlex::testing::write_file(file, "{broken");
    auto broken = ensure_project_trusted_in(file, "/p");
    ASSERT_FALSE(broken);
    // Only the prefix is compared, as the detail of the parse error follows it.
    EXPECT_TRUE(broken.error().starts_with("解析 .claude.json 失败（拒绝覆盖以保护用户配置）: "));
    EXPECT_EQ(tarnlex::testing::read_file(file), "{broken");
}

}  // namespace
}  // namespace tarnlex::transcripts::claude_sessions
