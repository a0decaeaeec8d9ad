// The create, edit and delete bodies of the Claude Code profile commands.
#include <gtest/gtest.h>

#include "api_config/claude_oauth.h"
#include "api_config/fixture.h"
#include "api_config/oauth_envelope.h"
#include "api_config/profile_commands.h"
#include "api_config/startup_sync.h"
#include "secrets/local_crypto.h"

using namespace tarnlex;
using namespace tarnlex::api_config;
using namespace tarnlex::api_config::testing;
using tarnlex::testing::read_file;
using tarnlex::testing::write_file;
namespace fs = std::filesystem;

namespace {

// Each services() call hands out the same two objects, so a test can inspect the proxy after a
// command or change the environment's variables between commands.
struct Fakes {
    std::shared_ptr<FakeChatProxy> chat = std::make_shared<FakeChatProxy>();
    std::shared_ptr<FakeProxyEnvironment> environment = std::make_shared<FakeProxyEnvironment>();
    ProxyServices services() const { return {chat, environment}; }
};

UpdateProfileInput edit_of(const std::string& id, std::string key = "sk-edited-0123456789abcdefgh") {
    return {id, "edited", "custom", std::move(key), "https://relay.example/", std::nullopt, std::nullopt, std::nullopt};
}

}  // namespace

TEST(ProfileCommands, CreateNormalisesAndDefaults) {
    ProfileDb t;
    ClaudeHome home;
    // The upper-case "AUTH_TOKEN" is not an accepted spelling and falls back to "auto", while the
    // exact "auth_token" in the second call is kept. The omitted optionals become an empty model,
    // no proxy and the "local" workspace.
    auto created = create_api_profile(*t.db, {"n", "custom", "k", "u", std::nullopt, std::nullopt, "AUTH_TOKEN", std::nullopt});
    ASSERT_TRUE(created) << created.error().display();
    EXPECT_EQ(created->key_auth_type, "auto");
    EXPECT_EQ(created->workspace_id, "local");
    EXPECT_EQ(created->model, "");
    EXPECT_FALSE(created->use_proxy);
    EXPECT_FALSE(created->is_active);
    EXPECT_EQ(created->tool_id, "claude-code");
    EXPECT_EQ(created->id.size(), 36u);
    auto remote = create_api_profile(*t.db, {"r", "custom", "k", "u", "m", true, "auth_token", "remote:h"});
    EXPECT_EQ(remote->workspace_id, "remote:h");
    EXPECT_EQ(remote->key_auth_type, "auth_token");
    EXPECT_TRUE(fs::is_empty(home.config));  // nothing is written to Claude's files
}

TEST(ProfileCommands, EditRewritesOnlyTheActiveLocalProfile) {
    ProfileDb t;
    ClaudeHome home;
    Fakes fakes;
    auto inactive = t.add("inactive");
    auto remote = t.add("remote", "remote:h1");
    // The remote profile is active in its own workspace, so its edit shows that being active is
    // not enough to reach the local files. The other profile covers the opposite case: local but
    // inactive.
    ASSERT_TRUE(set_active_profile(*t.db, "remote:h1", "claude-code", remote));

    // Both edits must come before the local active one, which creates settings.json and would make
    // the absence check meaningless.
    ASSERT_TRUE(update_api_profile(*t.db, edit_of(inactive), fakes.services()));
    ASSERT_TRUE(update_api_profile(*t.db, edit_of(remote), fakes.services()));
    EXPECT_FALSE(fs::exists(home / "settings.json"));  // a remote workspace's profile never reaches the local files
    // The first dereference opens the Result and the second the optional row. A missing id is
    // therefore a successful Result with an empty optional, which the check after the deletion
    // relies on.
    EXPECT_EQ((**get_profile(*t.db, remote)).name, "edited");

    auto local = t.add("local");
    ASSERT_TRUE(set_active_profile(*t.db, "local", "claude-code", local));
    ASSERT_TRUE(update_api_profile(*t.db, edit_of(local), fakes.services()));
    auto env = read_json(home / "settings.json")["env"];
    EXPECT_EQ(env["ANTHROPIC_API_KEY"], "sk-edited-0123456789abcdefgh");
    EXPECT_EQ(env["ANTHROPIC_BASE_URL"], "https://relay.example");

    // Edit and delete report an unknown id with the same text, and a failed lookup is an error,
    // not a silent success.
    auto missing = update_api_profile(*t.db, edit_of("nope"), fakes.services());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "未找到: API 配置 'nope' 不存在");
    auto deleted = delete_api_profile(*t.db, "nope", fakes.services());
    EXPECT_EQ(deleted.error().display(), "未找到: API 配置 'nope' 不存在");
    EXPECT_TRUE(delete_api_profile(*t.db, local, fakes.services()));
    EXPECT_FALSE(*get_profile(*t.db, local));
    EXPECT_TRUE(fs::exists(home / "settings.json"));  // the files stay as they are
}

TEST(ProfileCommands, EditOfTheActiveOAuthProfileWritesItsLogin) {
    ProfileDb t;
    ClaudeHome home;
    Fakes fakes;
    // The expiry lies an hour ahead, so the login is still valid when the edit writes it. The text
    // is kept in a variable because the credentials file must match it exactly.
    const std::string login = credentials_text("at-profile", now_ms() + 3600000);
    auto id = t.add("acct", "local", "claude-code", "anthropic-oauth", "");
    // The payload has to be in the row before the edit, since the edit input has no member for it
    // and the files are written from what is stored.
    t.exec("UPDATE api_profiles SET auth_type = 'oauth', oauth_payload = '" +
           *secrets::encrypt_value(serialize_oauth_envelope({1, login, "edit@x.io"})) + "' WHERE id = '" + id + "'");
    ASSERT_TRUE(set_active_profile(*t.db, "local", "claude-code", id));
    ASSERT_TRUE(update_api_profile(*t.db, edit_of(id, ""), fakes.services()));
    EXPECT_EQ(read_file(home / ".credentials.json"), login);
    // Only the owner may read or write the file, as it holds the tokens in plain text.
    EXPECT_EQ(mode_of(home / ".credentials.json"), 0600u);
    EXPECT_EQ(read_json(home / ".claude.json")["email"], "edit@x.io");

    // A payload that cannot be opened rejects the edit; the row stays edited.
    t.exec("UPDATE api_profiles SET oauth_payload = 'enc:v1:AAAA' WHERE id = '" + id + "'");
    // The new name differs from the "edited" of the first update, so the last check can tell that
    // this failed call did write the row.
    auto edit = edit_of(id, "");
    edit.name = "renamed";
    EXPECT_FALSE(update_api_profile(*t.db, edit, fakes.services()));
    EXPECT_EQ((**get_profile(*t.db, id)).name, "renamed");
}

TEST(ProfileCommands, StartUpBackfillAndWarmUp) {
    ProfileDb t;
    ClaudeHome home;
    Fakes fakes;
    // The trailing slash is dropped before the address reaches the proxy. The key is 28 characters
    // long, and its last 20, "0123456789abcdefghij", are what the approval list is expected to
    // hold later.
    auto relay = t.add("relay", "local", "claude-code", "openai_compat", "sk-warm-0123456789abcdefghij", "https://api.example/v1/", "gpt-5");
    ASSERT_TRUE(set_active_profile(*t.db, "local", "claude-code", relay));
    // A second active profile that qualifies too (an older version could leave two): only the
    // first in listing order is warmed.
    auto second = t.add("second", "local", "claude-code", "openai_compat", "sk-warm-second-0123456789", "https://other.example/v1", "gpt-5");
    // The flag is set with SQL because set_active_profile would clear the first profile's flag.
    // The creation time one day ahead places this row after "relay" in the listing.
    t.exec("UPDATE api_profiles SET is_active = 1, created_at = datetime('now', '+1 day') WHERE id = '" + second + "'");
    warm_chat_proxy(*t.db, fakes.services());
    EXPECT_TRUE(fakes.chat->running);
    EXPECT_EQ(fakes.chat->upstream, "https://api.example/v1");
    EXPECT_EQ(fakes.chat->key, "sk-warm-0123456789abcdefghij");
    // Written again with the proxy's access key of this run, which is approved; the relay's key
    // stays out of the file.
    EXPECT_EQ(read_json(home / "settings.json")["env"]["ANTHROPIC_API_KEY"], "sk-tarnlex-run-key");
    // The port is the one FakeChatProxy::port() answers, so the address comes from the running
    // proxy and not from the profile.
    EXPECT_EQ(read_json(home / "settings.json")["env"]["ANTHROPIC_BASE_URL"], "http://127.0.0.1:15900");

    // Warming has already approved the proxy's key, and this adds the profile's own, so the order
    // in the list matters. An entry is the key's last 20 characters; "sk-tarnlex-run-key" has only
    // 18 and appears whole.
    backfill_key_approval(*t.db);
    EXPECT_EQ(read_json(home / ".claude.json")["customApiKeyResponses"]["approved"],
              (nlohmann::json{"sk-tarnlex-run-key", "0123456789abcdefghij"}));

    // At exit the direct settings come back: nothing points at the proxy's port any more.
    restore_direct_settings(*t.db, fakes.services());
    EXPECT_FALSE(fakes.chat->running);
    EXPECT_EQ(read_json(home / "settings.json")["env"]["ANTHROPIC_BASE_URL"], "https://api.example/v1");
    EXPECT_EQ(read_json(home / "settings.json")["env"]["ANTHROPIC_API_KEY"], "sk-warm-0123456789abcdefghij");
    // Set only now, so the earlier checks run without proxy variables. The services share this
    // object, so the new map is seen by the next call.
    fakes.environment->vars = {{"HTTPS_PROXY", "http://127.0.0.1:7890"}};
    sync_proxy_env_at_start(*t.db, fakes.services());
    EXPECT_EQ(read_json(home / "settings.json")["env"]["HTTPS_PROXY"], "http://127.0.0.1:7890");
}
