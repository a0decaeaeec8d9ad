// The status line of a remote workspace, over a real sshd on loopback.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api_config/fixture.h"
#include "core/json_utils.h"
#include "ssh/pool.h"
#include "ssh/ssh_test_support.h"
#include "statusline/deployment.h"
#include "statusline/script.h"
#include "support/sshd_fixture.h"

namespace tarnlex::statusline {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(StatuslineRemote, DeploysAndPointsTheHostsSettingsAtTheScript) {
    tarnlex::testing::SshdFixture sshd;
    // Without a usable sshd on the machine the test is skipped and does not fail.
    SKIP_WITHOUT_SSHD(sshd);
    ssh::SshConnectionPool pool;
    // The connection is registered as h, the part after the colon in the workspace id below; the
    // two have to agree for the calls to find it.
    ASSERT_TRUE(pool.connect_with_cancel(ssh::test::request_for(sshd, "h")));
    api_config::testing::ClaudeHome local;  // must stay untouched
    const std::string ws = "remote:h";
    // The host is this same machine, so the test can read and write the remote files directly and
    // check them without going through SSH.
    const fs::path settings = sshd.home() / ".claude/settings.json";
    const fs::path script = sshd.home() / ".claude/extensions/cc_quota_statusline.js";
    auto settings_doc = [&] { return core::parse_json_or_throw(tarnlex::testing::read_file(settings)); };

    auto fresh = get_status(pool, ws);
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_EQ(fresh->mode, "none");
    EXPECT_FALSE(fresh->script_deployed);
    // Remote paths are reported with $HOME unexpanded, not as the real folder of the account.
    EXPECT_EQ(fresh->script_path, "$HOME/.claude/extensions/cc_quota_statusline.js");
    EXPECT_EQ(fresh->settings_path, "$HOME/.claude/settings.json");

    tarnlex::testing::write_file(settings, R"({"model": "opus", "statusLine": {"type": "command", "command": "ccline"}})");
    auto refused = setup_statusline(pool, ws, true, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "THIRD_PARTY_DETECTED:ccline");
    EXPECT_EQ(settings_doc()["statusLine"]["command"], "ccline");

    // Force is needed because ccline is still the configured command after the refusal.
    auto enabled = setup_statusline(pool, ws, true, true);
    ASSERT_TRUE(enabled) << enabled.error();
    EXPECT_EQ(tarnlex::testing::read_file(script), embedded_script());
    // $HOME stands in double quotes so that the host's shell expands it, and the rest in single
    // quotes so that it is taken literally. The shell joins both into one word: with a home of
    // /home/u, node gets /home/u/.claude/extensions/cc_quota_statusline.js.
    EXPECT_EQ(settings_doc(), (json{{"model", "opus"},
                                    {"statusLine", {{"type", "command"}, {"command", "node \"$HOME\"/'.claude/extensions/cc_quota_statusline.js'"}}}}));
    EXPECT_EQ(enabled->mode, "builtin");
    EXPECT_TRUE(enabled->script_deployed);
    EXPECT_EQ(enabled->deployed_version, "2.5.0");
    EXPECT_FALSE(enabled->update_available);
    EXPECT_TRUE(enabled->command_path_managed);

    // An older copy is offered for update and rewritten; the settings stay as they are.
    tarnlex::testing::write_file(script, "const STATUSLINE_VERSION = \"2.0.0\";\n");
    // 2.0.0 is below the bundled 2.5.0, which is enough to offer the update.
    EXPECT_TRUE(get_status(pool, ws)->update_available);
    auto updated = update_script(pool, ws);
    ASSERT_TRUE(updated) << updated.error();
    EXPECT_EQ(tarnlex::testing::read_file(script), embedded_script());
    EXPECT_FALSE(updated->update_available);

    ASSERT_TRUE(setup_statusline(pool, ws, false, false));
    // Only the statusLine key goes; the model setting survives both the forced switch and the
    // removal.
    EXPECT_EQ(settings_doc(), (json{{"model", "opus"}}));
    EXPECT_TRUE(fs::exists(script));

    // A bare string parses as JSON but is not an object, so it takes the refusal path and not the
    // parse error path.
    tarnlex::testing::write_file(settings, "\"text\"");
    auto not_object = setup_statusline(pool, ws, true, false);
    ASSERT_FALSE(not_object);
    EXPECT_EQ(not_object.error(), "$HOME/.claude/settings.json 的顶层不是 JSON 对象，拒绝自动修改（请先手工检查该文件）");
    EXPECT_EQ(tarnlex::testing::read_file(settings), "\"text\"");

    // Had a remote call fallen back to the local folder, one of these would exist by now.
    EXPECT_FALSE(fs::exists(local.config / "settings.json"));
    EXPECT_FALSE(fs::exists(local.config / "extensions"));
}

}  // namespace
}  // namespace tarnlex::statusline
