// The start-up repairs of logins and Claude Code settings, in a temporary Claude and Codex home.
#include <gtest/gtest.h>

#include "accounts/login_repairs.h"
#include "api_config/fixture.h"
#include "api_config/claude_oauth.h"
#include "api_config/profile_store.h"
#include "core/json_utils.h"
#include "core/local_time.h"
#include "support/tool_home.h"

namespace tarnlex::accounts {
namespace {

namespace fs = std::filesystem;
namespace at = api_config::testing;
using tarnlex::testing::read_file;
using tarnlex::testing::write_file;

struct LoginRepairs : ::testing::Test {
    at::ClaudeHome claude;
    tarnlex::testing::ScopedToolHome codex_home{"CODEX_HOME", (claude.home.path() / ".codex").c_str()};
    at::ProfileDb store;
    const std::string old_login = at::credentials_text("tok-a", at::now_ms() + 3'600'000);
    const std::string new_login = at::credentials_text("tok-b", at::now_ms() + 3'600'000);

    void repair() { repair_logins_at_start(*store.db, false); }
    std::vector<api_config::ApiProfile> profiles() { return *api_config::list_claude_profiles(*store.db); }
    std::string account_json(const std::string& email) {
        return core::dump_json(nlohmann::json{{"oauthAccount", {{"emailAddress", email}}}, {"hasCompletedOnboarding", true}});
    }
};

TEST_F(LoginRepairs, AnOfficialBackupBecomesAProfileOnlyWhileNoneHoldsALogin) {
    const fs::path backup = claude / ".credentials.json.official-backup";
    write_file(backup, old_login);
    repair();
    ASSERT_EQ(profiles().size(), 1u);
    EXPECT_EQ(profiles()[0].name, "官方 OAuth (auto-imported " + core::local_now_text("%Y-%m-%d") + ")");
    EXPECT_EQ(profiles()[0].auth_type, "oauth");
    EXPECT_EQ(profiles()[0].provider, "anthropic-oauth");
    EXPECT_EQ(api_config::open_oauth_envelope(profiles()[0])->credentials, old_login);
    EXPECT_FALSE(fs::exists(backup));

    write_file(backup, new_login);
    repair();
    EXPECT_EQ(profiles().size(), 1u);
    EXPECT_EQ(read_file(backup), new_login);
}

TEST_F(LoginRepairs, AnInterruptedLoginIsUndoneButAFinishedOneIsLeftAlone) {
    // Crash after prepare: both side files go back.
    write_file(claude / ".credentials.json.adding-new", old_login);
    write_file(claude / ".claude.json.adding-new", account_json("a@x.io"));
    write_file(claude / ".claude.json", R"({"hasCompletedOnboarding":true})");
    repair();
    EXPECT_EQ(read_file(claude / ".credentials.json"), old_login);
    EXPECT_EQ(read_file(claude / ".claude.json"), account_json("a@x.io"));
    EXPECT_FALSE(fs::exists(claude / ".credentials.json.adding-new"));
    EXPECT_FALSE(fs::exists(claude / ".claude.json.adding-new"));

    // Crash after the new login finished: nothing is restored, so no account is paired with
    // another's credentials; finalize or abort still has both side files.
    write_file(claude / ".credentials.json", new_login);
    write_file(claude / ".claude.json", account_json("b@x.io"));
    write_file(claude / ".credentials.json.adding-new", old_login);
    write_file(claude / ".claude.json.adding-new", account_json("a@x.io"));
    repair();
    EXPECT_EQ(read_file(claude / ".credentials.json"), new_login);
    EXPECT_EQ(read_file(claude / ".claude.json"), account_json("b@x.io"));
    EXPECT_EQ(read_file(claude / ".credentials.json.adding-new"), old_login);
    EXPECT_EQ(read_file(claude / ".claude.json.adding-new"), account_json("a@x.io"));

    // The Codex login of an interrupted prepare comes back too.
    write_file(claude.home.path() / ".codex" / "auth.json.adding-new", "{}");
    repair();
    EXPECT_EQ(read_file(claude.home.path() / ".codex" / "auth.json"), "{}");
}

TEST_F(LoginRepairs, ClaudeCodesFilesWaitForTheUsersAnswer) {
    const fs::path settings = claude / "settings.json";
    const fs::path claude_json = claude / ".claude.json";
    write_file(claude_json, R"({"theme":"dark"})");
    repair();
    // Claude Code's safety switches and its onboarding mark wait for the user's answer: no
    // settings.json is made here, and .claude.json stays the user's, with no backup beside it.
    EXPECT_FALSE(fs::exists(settings));
    EXPECT_EQ(read_file(claude_json), R"({"theme":"dark"})");
    EXPECT_FALSE(fs::exists(claude / ".claude.json.bak"));
    write_file(settings, "{\"z\":1,\n \"a\":[1, 2]}\n");
    repair();  // nor is an existing one touched: the installation-check switch waits for the answer too
    EXPECT_EQ(read_file(settings), "{\"z\":1,\n \"a\":[1, 2]}\n");
    EXPECT_FALSE(fs::exists(claude / "settings.json.bak"));

    struct Case {
        const char* name;
        std::string settings;
        std::string claude_json;
        bool settings_kept;
    };
    const std::vector<Case> cases = {
        {"a finished onboarding is not written again", R"({"env":{}})", R"({"hasCompletedOnboarding":true})", true},
        {"array top levels are not objects", R"([1,2])", R"(["a"])", true},
        {"broken files are not rewritten", R"({"env": )", R"({"x": )", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(settings, c.settings);
        write_file(claude_json, c.claude_json);
        repair();
        EXPECT_EQ(read_file(settings), c.settings);
        EXPECT_EQ(read_file(claude_json), c.claude_json);
    }
}

}  // namespace
}  // namespace tarnlex::accounts
