// Pi profiles: create, update and delete against the active local profile, switching here and
// over a real sshd (auth.json 600 on the host), files first and activation last.
#include "api_config/profile_store.h"
#include "core/json_utils.h"
#include "ssh/ssh_test_support.h"
#include "tool_config/pi/switching.h"
#include "tool_config/pi_fixture.h"

namespace tarnlex::tool_config::pi::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarnlex::testing::mode_of;
using tarnlex::testing::read_file;
using tarnlex::testing::write_file;

// Switches in the local workspace. The pool is there because `switch_profile` takes one for either
// kind of workspace; no host is set up for it.
class PiSwitch : public PiTest {
protected:
    // An id of nullopt switches to no profile.
    Fallible<void> to(const std::optional<std::string>& id, const std::string& ws = "local") {
        return switch_profile(db(), pool_, id, ws);
    }
    ssh::SshConnectionPool pool_;
};

// A key profile ends up in two files: the trimmed key in auth.json, next to the other providers'
// entries, and the URL as the provider's override in models.json, which is created here.
TEST_F(PiSwitch, KeyProfileWritesItsProviderAndEndpoint) {
    write_auth(json{{"anthropic", oauth_entry("r1")}});
    const auto id = key_profile("openai", "  sk-1  ", "https://proxy.example/v1");
    ASSERT_TRUE(to(id));
    EXPECT_EQ(active(), id);
    EXPECT_EQ(auth_doc()["openai"], (json{{"type", "api_key"}, {"key", "sk-1"}}));
    EXPECT_EQ(auth_doc()["anthropic"], oauth_entry("r1"));
    EXPECT_EQ(core::parse_json_or_throw(read_file(models())), (json{{"providers", {{"openai", {{"baseUrl", "https://proxy.example/v1"}}}}}}));

    // Without an id only the activation goes.
    const auto before = read_file(auth());
    // Clearing the activation leaves the key in auth.json; taking entries out is the work of a
    // deletion.
    ASSERT_TRUE(to(std::nullopt));
    EXPECT_EQ(active(), "");
    EXPECT_EQ(read_file(auth()), before);
    EXPECT_EQ(to("missing").error(), "未找到档案 missing");
}

// Shows the order of a switch: auth.json, then models.json, then the activation. The second step
// fails for want of a model, so the key is already written while the earlier profile stays the
// active one. What was written is not taken back.
TEST_F(PiSwitch, ACustomEndpointWithoutModelFailsBeforeActivation) {
    const auto first = key_profile("deepseek", "sk-d");
    ASSERT_TRUE(to(first));
    const auto compat = key_profile("openai-compat", "sk-c", "https://c.example", "");
    auto refused = to(compat);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "自定义端点必须至少指定一个模型，否则 Pi 侧不会出现任何可用模型");
    EXPECT_EQ(auth_doc()["openai-compat"]["key"], "sk-c") << "auth.json was already written";
    EXPECT_EQ(active(), first);
}

TEST_F(PiSwitch, OAuthProfileRestoresItsSavedEntry) {
    write_file(models(), R"({"providers":{"anthropic":{"baseUrl":"https://old","x":1}}})");
    const std::string entry = R"({"type":"oauth","refresh":"r","access":"a","expires":5})";
    const auto id = oauth_profile("anthropic", entry);
    ASSERT_TRUE(to(id));
    EXPECT_EQ(auth_doc()["anthropic"], core::parse_json_or_throw(entry));
    EXPECT_EQ(core::parse_json_or_throw(read_file(models())), core::parse_json_or_throw(R"({"providers":{"anthropic":{"x":1}}})"))
        << "the login's empty endpoint removes the override";
    // The missing payload stops the switch, and the profile activated before stays active.
    EXPECT_EQ(to(oauth_profile("openai", std::nullopt)).error(), "该 OAuth 档案缺少凭据数据，请重新导入");
    EXPECT_EQ(active(), id);
}

// Editing a row reaches Pi's files only while that profile is the active one, so the test follows
// one active and one inactive profile through the same operations.
TEST_F(PiSwitch, UpdateAndDeleteFollowTheActiveProfile) {
    // The members are name, provider, key, base URL and model, in that order. A provider of blanks
    // is refused, while the empty name in the next call is accepted.
    ProfileFields blank{"n", "   ", "k", "", ""};
    EXPECT_EQ(create_profile(db(), blank, "local").error(), "请填写 Pi 的 provider（如 openai / anthropic / deepseek）");
    auto created = create_profile(db(), {"", " openai-compat ", " sk ", " https://c.example/v1// ", " m "}, "local");
    ASSERT_TRUE(created) << created.error();
    const auto row = *api_config::get_profile(db(), *created);
    EXPECT_EQ(row->provider, "openai-compat");
    EXPECT_EQ(row->base_url, "https://c.example/v1");
    EXPECT_FALSE(fs::exists(agent())) << "creating touches no file";

    const auto other = key_profile("deepseek", "sk-d");
    ASSERT_TRUE(update_profile(db(), other, {"d", "deepseek", "sk-d2", "https://d", ""}));
    EXPECT_FALSE(fs::exists(agent())) << "an inactive profile changes only its row";

    ASSERT_TRUE(to(*created));
    // No switch follows: updating the active profile rewrites both files by itself, and the slash
    // at the URL's end is dropped.
    ASSERT_TRUE(update_profile(db(), *created, {"n", "openai-compat", "sk-2", "https://c2.example/", "m2"}));
    EXPECT_EQ(auth_doc()["openai-compat"]["key"], "sk-2");
    EXPECT_EQ(core::parse_json_or_throw(read_file(models()))["providers"]["openai-compat"],
              (json{{"api", "openai-completions"}, {"baseUrl", "https://c2.example"}, {"models", {{{"id", "m2"}}}}}));

    // A login of another provider stands beside the profile's own key, to show that the deletion
    // takes out just the one entry.
    write_auth(json{{"openai-compat", {{"type", "api_key"}, {"key", "sk-2"}}}, {"google", {{"type", "oauth"}}}});
    const auto auth_before = read_file(auth());
    ASSERT_TRUE(delete_profile(db(), other));
    EXPECT_EQ(read_file(auth()), auth_before) << "deleting an inactive profile touches no file";
    ASSERT_TRUE(delete_profile(db(), *created));
    EXPECT_EQ(active(), "");
    EXPECT_EQ(auth_doc(), (json{{"google", {{"type", "oauth"}}}}));
    // The profile's entry was the only one under "providers", so that member goes too. The file
    // itself stays, as an empty object.
    EXPECT_EQ(core::parse_json_or_throw(read_file(models())), json::object());

    // The clean-up never replaces a file it cannot parse; the deletion stands.
    const auto last = key_profile("openai", "sk-o");
    ASSERT_TRUE(to(last));
    // The file breaks after the switch, so the deletion meets it only in its clean-up. It still
    // reports success, and the row and its activation are gone.
    write_file(auth(), "{\"openai\":");
    ASSERT_TRUE(delete_profile(db(), last));
    EXPECT_EQ(active(), "");
    EXPECT_EQ(read_file(auth()), "{\"openai\":");
}

// No active profile gives an empty map and no error. The openai endpoint gives no variable, as a
// switch puts it in models.json; the azure-openai one does, and the key is not in the map.
TEST_F(PiSwitch, ActiveProfileEnvironmentCarriesOnlyTheEndpoint) {
    EXPECT_TRUE(active_profile_env(db())->empty());
    ASSERT_TRUE(to(key_profile("openai", "sk", "https://o.example")));
    EXPECT_TRUE(active_profile_env(db())->empty());
    ASSERT_TRUE(to(key_profile("azure-openai", "sk", "https://a.example")));
    EXPECT_EQ(*active_profile_env(db()), (api_config::EnvVars{{"AZURE_OPENAI_BASE_URL", "https://a.example"}}));
}

// Mixes in `PiEnv` and not `PiTest`, which would bring a second `::testing::Test` base. The local
// home from `PiEnv` is there to show that a remote switch leaves it alone.
class PiRemoteSwitch : public ssh::test::ConnectedSuite, public PiEnv {
protected:
    // Clears the host's Pi folder, so that nothing written there reaches a later test.
    void TearDown() override { fs::remove_all(sshd_->home() / ".pi"); }
};

TEST_F(PiRemoteSwitch, KeyAndOAuthProfilesOnTheHost) {
    const std::string ws = "remote:" + kHost;
    // The host's home is a folder of this machine, so its files are set up and checked directly,
    // without going through the connection.
    const fs::path host = sshd_->home() / ".pi" / "agent";
    write_file(host / "auth.json", R"({"google":{"type":"oauth","refresh":"g"}})");
    ::chmod((host / "auth.json").c_str(), 0644);
    write_file(host / "models.json", R"({"mine":true})");
    const auto key = key_profile("openai-compat", " sk-r ", "https://r.example/", "m", ws);
    ASSERT_TRUE(switch_profile(db(), *pool_, key, ws));
    // Activation is kept per workspace: the host has an active profile while the local one still
    // has none.
    EXPECT_EQ(active(ws), key);
    EXPECT_EQ(active(), "");
    // This variable hides the fixture's `auth_doc()`, which would read the local file and not the
    // host's.
    const auto auth_doc = core::parse_json_or_throw(read_file(host / "auth.json"));
    EXPECT_EQ(auth_doc["google"]["refresh"], "g");
    EXPECT_EQ(auth_doc["openai-compat"], (json{{"type", "api_key"}, {"key", "sk-r"}}));
    // The file was 0644 before the switch, so the tighter mode is the switch's own doing and not
    // left over from the set-up.
    EXPECT_EQ(mode_of(host / "auth.json") & 0777, 0600u);
    const auto models_doc = core::parse_json_or_throw(read_file(host / "models.json"));
    EXPECT_EQ(models_doc["mine"], true);
    EXPECT_EQ(models_doc["providers"]["openai-compat"]["baseUrl"], "https://r.example");
    EXPECT_FALSE(fs::exists(agent())) << "nothing local changed";

    const std::string entry = R"({"access":"x","refresh":"o","type":"oauth"})";
    const auto oauth = oauth_profile("openai", entry, ws);
    ASSERT_TRUE(switch_profile(db(), *pool_, oauth, ws));
    EXPECT_EQ(core::parse_json_or_throw(read_file(host / "auth.json"))["openai"], core::parse_json_or_throw(entry));
    EXPECT_EQ(active(ws), oauth);

    // A host file that does not parse stops the switch and keeps its bytes.
    write_file(host / "auth.json", "{broken");
    // The failure comes before the activation, so the login activated above stays the host's
    // active profile.
    ASSERT_FALSE(switch_profile(db(), *pool_, key, ws));
    EXPECT_EQ(read_file(host / "auth.json"), "{broken");
    EXPECT_EQ(active(ws), oauth);
}

}  // namespace
}  // namespace tarnlex::tool_config::pi::test
