// The hooks object read and replaced whole, on this machine and over a real sshd on loopback.
#include "claude_settings/fixture.h"
#include "claude_settings/hooks.h"
#include "core/json_utils.h"
#include "ssh/ssh_test_support.h"
#include "support/tool_home.h"

namespace tarnlex::claude_settings::test {
namespace {

namespace fs = std::filesystem;
using tarnlex::testing::read_file;
using tarnlex::testing::write_file;

// Exercises the calls that read and replace the hooks member of settings.json, once for the local
// workspace and once for one reached over ssh, by looping over workspaces_. settings_of gives the
// file behind a workspace name, so the tests compare what the calls report with what lies on disk.
// Local state sits in a temporary folder named by environment variables; remote state sits in the
// home of sshd_ and has to be removed after each test.
class HooksTest : public ssh::test::ConnectedSuite {
protected:
    void TearDown() override {
        // The read test expects no remote file at its start, so none may be left over. TearDown
        // also runs after a failed SetUp, when sshd_ may still be null.
        if (sshd_) fs::remove_all(sshd_->home() / ".claude");
    }
    // Where settings.json of each workspace lies.
    fs::path settings_of(const std::string& workspace) const {
        return workspace == "local" ? local_.path() / "claude" / "settings.json"
                                    : sshd_->home() / ".claude" / "settings.json";
    }
    const std::vector<std::string> workspaces_{"local", "remote:" + kHost};

private:
    // Must stay first: the initializers of home_ and config_ take their paths from it, and members
    // are destroyed in reverse order.
    tarnlex::testing::TempDir local_;
    tarnlex::testing::ScopedEnv home_{"HOME", local_.path().c_str()};
    tarnlex::testing::ScopedToolHome config_{"CLAUDE_CONFIG_DIR", (local_.path() / "claude").c_str()};
};

TEST_F(HooksTest, ReadAndReplaceKeepingOtherMembers) {
    for (const auto& ws : workspaces_) {
        SCOPED_TRACE(ws);
        // No file: an empty object, and setting creates it.
        auto none = get_claude_hooks(*pool_, ws);
        ASSERT_TRUE(none) << none.error();
        EXPECT_EQ(*none, json::object());
        ASSERT_TRUE(set_claude_hooks(*pool_, ws, json::object()));
        EXPECT_EQ(core::parse_json_or_throw(read_file(settings_of(ws))), json({{"hooks", json::object()}}));

        write_file(settings_of(ws), R"({"model":"opus","hooks":[1,2]})");
        EXPECT_EQ(*get_claude_hooks(*pool_, ws), json::array({1, 2}));  // any kind, unchanged
        const json hooks = {{"Stop", json::array({{{"hooks", json::array({{{"type", "command"}, {"command", "x"}}})}}})}};
        ASSERT_TRUE(set_claude_hooks(*pool_, ws, hooks));
        EXPECT_EQ(core::parse_json_or_throw(read_file(settings_of(ws))), json({{"model", "opus"}, {"hooks", hooks}}));
        EXPECT_EQ(*get_claude_hooks(*pool_, ws), hooks);
    }
}

TEST_F(HooksTest, BrokenOrNonObjectDocumentsAreNeverWritten) {
    for (const auto& ws : workspaces_) {
        SCOPED_TRACE(ws);
        write_file(settings_of(ws), "{broken");
        EXPECT_FALSE(get_claude_hooks(*pool_, ws));
        EXPECT_FALSE(set_claude_hooks(*pool_, ws, json::object()));
        EXPECT_EQ(read_file(settings_of(ws)), "{broken");

        // Valid JSON that is no object reads as empty hooks but refuses a write, while broken text
        // fails both ways.
        write_file(settings_of(ws), "[1]");
        EXPECT_EQ(*get_claude_hooks(*pool_, ws), json::object());
        auto refused = set_claude_hooks(*pool_, ws, json::object());
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().find("的顶层不是 JSON 对象，拒绝自动修改"), std::string::npos) << refused.error();
        EXPECT_EQ(read_file(settings_of(ws)), "[1]");
    }
    write_file(settings_of("remote:" + kHost), "{broken");
    EXPECT_EQ(get_claude_hooks(*pool_, "remote:" + kHost).error().rfind("远程 settings.json 解析失败: ", 0), 0u);
}

}  // namespace
}  // namespace tarnlex::claude_settings::test
