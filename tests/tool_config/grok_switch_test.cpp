// Grok's login reader, model list, auth status and profile switching, here and over a real sshd:
// files first, activation last, auth.json and a config.toml holding a key owner-only.
#include <nlohmann/json.hpp>

#include "core/json_utils.h"
#include "ssh/ssh_test_support.h"
#include "support/tool_home.h"
#include "tool_config/grok/auth.h"
#include "tool_config/grok/config_file.h"
#include "tool_config/grok/paths.h"
#include "tool_config/grok/switching.h"
#include "tool_config/grok_fixture.h"

namespace tarnlex::tool_config::grok::test {
namespace {

namespace fs = std::filesystem;
using tarnlex::testing::mode_of;
using tarnlex::testing::read_file;
using tarnlex::testing::ScopedEnv;
using tarnlex::testing::ScopedToolHome;
using tarnlex::testing::write_file;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(GrokAuth, TheLoginIsTheFirstAccountWithAKey) {
    // Account "a" sorts first but its key is blank, so the reader moves on to "b".
    const auto two = R"({"b":{"key":"kb","email":"b@x","expires_at":"t","auth_mode":"oauth"},"a":{"key":"  ","email":"a@x"}})";
    ASSERT_TRUE(parse_auth(two));
    EXPECT_EQ(parse_auth(two)->email, "b@x");
    EXPECT_EQ(login_key(two), "kb");
    // An email that is a number and two absent fields all read as empty text, and the login still
    // counts because the key is good. Joining the three strings checks them at once.
    const auto bare = parse_auth(R"({"z":{"key":"k","email":5}})");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->email + bare->expires_at + bare->auth_mode, "");
    // In the last two texts the account is not an object, and then its key is not a string.
    // Neither is a login.
    for (const char* none : {"", "not json", "[]", R"({"a":"key"})", R"({"a":{"key":1}})"})
        EXPECT_FALSE(parse_auth(none)) << none;
}

TEST_F(GrokTest, GrokHomeFromTheEnvironment) {
    {
        // The spaces around the path are trimmed before it is used. The braces end this override
        // before the blank one below is set.
        ScopedToolHome spaced("GROK_HOME", ("  " + (home_.path() / "g").string() + " ").c_str());
        EXPECT_EQ(grok_home().value(), home_.path() / "g");
    }
    // A blank value counts as unset, so the default folder is used.
    ScopedToolHome blank("GROK_HOME", "  ");
    EXPECT_EQ(grok_home().value(), grok());
}

TEST_F(GrokTest, ModelsFromTheEndpointAndWithoutIt) {
    const std::vector<std::string> known{"grok-4.6", "grok-4.5", "grok-build"};
    auto listed = known;
    listed.insert(listed.end(), {"m-remote", "mine"});
    // The built-in names come first, then the endpoint's, then the caller's. Of the caller's
    // three, " mine " is trimmed, the empty one is dropped and "grok-4.5" is already listed, which
    // leaves five names.
    EXPECT_EQ(fetch_models(models_base(), "sk-good", {" mine ", "", "grok-4.5"}, std::nullopt), listed);
    auto refused = known;
    refused.push_back("mine");
    // A refused key loses just the endpoint's own names. The call still gives the built-in and the
    // caller's models instead of an error.
    EXPECT_EQ(fetch_models(models_base(), "sk-bad", {"mine"}, std::nullopt), refused);
    // Nothing listens on port 1 of loopback.
    EXPECT_EQ(fetch_models("http://127.0.0.1:1/v1", "sk-good", {"grok-4.5"}, std::nullopt), known);
}

TEST_F(GrokTest, AuthStatusPrefersTheCustomModel) {
    // The first variable is blank and does not count, so the environment key reported below comes
    // from the second one.
    ScopedEnv xai("XAI_API_KEY", "  ");
    ScopedEnv code("GROK_CODE_XAI_API_KEY", "k");
    // The whole text is compared, which also fixes the names and order of the fields.
    EXPECT_EQ(core::dump_json(to_json(auth_status().value())),
              R"({"mode":"env_api_key","hasValidAuth":true,"authFileExists":false,"authFilePath":")" + auth().string() +
                  R"(","hasCustomModel":false,"hasEnvApiKey":true})");
    // A login file outranks the key in the environment, which is still set here.
    write_file(auth(), auth_for("a@x"));
    EXPECT_EQ(auth_status()->mode, "oauth");
    // An empty endpoints table is enough for the custom model mode, and it outranks the login. The
    // login file is still reported as present.
    write_file(config(), "x = 1\n[endpoints]\n");
    EXPECT_EQ(auth_status()->mode, "custom_model");
    EXPECT_TRUE(auth_status()->auth_file_exists);
}

TEST_F(GrokTest, LocalSwitchKeyThenOAuthThenNone) {
    ssh::SshConnectionPool pool;
    write_file(config(), "theme = 1\n");
    const auto key = add_key("local", "m1");
    ASSERT_TRUE(switch_profile(db(), pool, key, "local"));
    EXPECT_EQ(active("local"), key);
    const auto text = read_file(config());
    // The block goes after the user's own text, parted from it by one blank line.
    EXPECT_TRUE(text.starts_with("theme = 1\n\n# >>> Tarnlex")) << text;
    EXPECT_TRUE(has(text, "models_base_url = \"" + models_base() + "\"\n")) << text;
    // Each model gets a table with its own copy of the key: the three built-in names, the one the
    // endpoint lists and the one from the profile.
    for (const char* model : {"grok-4.6", "grok-4.5", "grok-build", "m-remote", "m1"})
        EXPECT_TRUE(has(text, std::string("[model.\"") + model + "\"]\napi_key = \"sk-good\"")) << model;
    // The mask drops the file type bits, leaving the permissions to compare.
    EXPECT_EQ(mode_of(config()) & 0777, 0600u) << "the file holds a key";

    const auto oauth = add_oauth("a", auth_for("a@x"));
    // Switching to a login also takes the key block out of config.toml. Left there, its endpoints
    // table would outrank the login, as the auth status test shows.
    ASSERT_TRUE(switch_profile(db(), pool, oauth, "local"));
    EXPECT_EQ(active("local"), oauth);
    EXPECT_EQ(read_file(auth()), auth_for("a@x"));
    EXPECT_EQ(mode_of(auth()) & 0777, 0600u);
    // The blank line put before the block goes with it, so the user's text returns byte for byte.
    EXPECT_EQ(read_file(config()), "theme = 1\n");

    // This model table stands outside the block's fences, yet switching to no profile removes it
    // too, while the theme line stays.
    write_file(config(), "theme = 1\n[model.\"x\"]\napi_key = \"k\"\n");
    ASSERT_TRUE(switch_profile(db(), pool, std::nullopt, "local"));
    EXPECT_EQ(active("local"), "");
    EXPECT_EQ(read_file(config()), "theme = 1\n");
    EXPECT_EQ(read_file(auth()), auth_for("a@x")) << "Grok's own login stays";
}

TEST_F(GrokTest, AFailedLocalWriteLeavesTheActivation) {
    ssh::SshConnectionPool pool;
    const auto first = add_key("local", "m1");
    ASSERT_TRUE(switch_profile(db(), pool, first, "local"));
    // These two bytes are not valid UTF-8, so the existing file cannot be read as text. The switch
    // stops there, and neither the bytes nor the active profile change.
    write_file(config(), std::string("\xff\xfe", 2));
    auto refused = switch_profile(db(), pool, add_key("local", "m2"), "local");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("读取 config.toml 失败: ")) << refused.error();
    EXPECT_EQ(read_file(config()), std::string("\xff\xfe", 2));
    EXPECT_EQ(active("local"), first);

    // The account has an email but no key. The stored login is checked before auth.json is
    // written, so the file does not appear and the earlier profile stays active.
    const auto broken = add_oauth("broken", R"({"a":{"email":"no key"}})");
    EXPECT_EQ(switch_profile(db(), pool, broken, "local").error(), "该档案里的登录凭据已损坏或为空，无法切换");
    EXPECT_EQ(active("local"), first);
    EXPECT_FALSE(fs::exists(auth()));
    EXPECT_EQ(switch_profile(db(), pool, "nope", "local").error(), "档案不存在: nope");
}

TEST_F(GrokTest, CreateUpdateAndDeleteTheActiveProfile) {
    ssh::SshConnectionPool pool;
    // The fields are trimmed and the slashes at the end of the URL cut before the row is stored,
    // as the query below shows.
    const auto id = create_profile(db(), " k ", "  " + models_base() + "//", " sk-good ", " m1 ", "local").value();
    EXPECT_EQ(scalar("SELECT base_url || '|' || name || '|' || provider FROM api_profiles WHERE id='" + id + "'"),
              models_base() + "|k|xai");
    ASSERT_TRUE(switch_profile(db(), pool, id, "local"));
    // No switch follows the update: updating the active profile rewrites the block itself, and m1
    // must be gone, not left beside m2.
    ASSERT_TRUE(update_profile(db(), id, "k", models_base(), "sk-good", "m2"));
    EXPECT_TRUE(has(read_file(config()), "[model.\"m2\"]")) << "the active profile is applied again";
    EXPECT_FALSE(has(read_file(config()), "[model.\"m1\"]"));

    const auto other = add_key("local", "m3");
    ASSERT_TRUE(delete_profile(db(), other));
    EXPECT_TRUE(has(read_file(config()), "[endpoints]")) << "an inactive profile leaves the file alone";
    // Deleting the active profile takes its block out and clears the activation. The block was the
    // file's whole content, so an empty file remains.
    ASSERT_TRUE(delete_profile(db(), id));
    EXPECT_EQ(read_file(config()), "");
    EXPECT_EQ(active("local"), "");
}

class GrokRemoteSwitch : public ssh::test::ConnectedSuite, public GrokEnv {
protected:
    // remove_all takes a folder or a plain file, and the test below leaves a plain file under this
    // name.
    void TearDown() override { fs::remove_all(sshd_->home() / ".grok"); }
};

TEST_F(GrokRemoteSwitch, OAuthAndKeyProfilesWriteFirst) {
    // Activation is kept per workspace, so a switch on this host leaves the one for "local" empty.
    const std::string ws = "remote:" + kHost;
    const fs::path host_grok = sshd_->home() / ".grok";
    // This endpoints table has no fences around it. The switch to a login removes it with the
    // blank line before it and keeps the ui table.
    write_file(host_grok / "config.toml", "[ui]\nx = 1\n\n[endpoints]\nmodels_base_url = \"old\"\n");
    const auto oauth = add_oauth("r", auth_for("r@x"), ws);
    ASSERT_TRUE(switch_profile(db(), *pool_, oauth, ws));
    EXPECT_EQ(active(ws), oauth);
    EXPECT_EQ(active("local"), "");
    EXPECT_EQ(read_file(host_grok / "auth.json"), auth_for("r@x"));
    EXPECT_EQ(mode_of(host_grok / "auth.json") & 0777, 0600u);
    EXPECT_EQ(read_file(host_grok / "config.toml"), "[ui]\nx = 1\n");

    const auto key = add_key(ws, "m9");
    ASSERT_TRUE(switch_profile(db(), *pool_, key, ws));
    EXPECT_EQ(active(ws), key);
    // The key goes into the host's config.toml, so the host's file needs the owner-only mode.
    EXPECT_TRUE(has(read_file(host_grok / "config.toml"), "[model.\"m9\"]\napi_key = \"sk-good\""));
    EXPECT_EQ(mode_of(host_grok / "config.toml") & 0777, 0600u) << "the host's file holds the key";
    EXPECT_FALSE(fs::exists(config())) << "nothing local changed";

    // A plain file where the Grok folder belongs: the write fails and the key profile stays active.
    fs::remove_all(host_grok);
    write_file(host_grok, "in the way");
    ASSERT_FALSE(switch_profile(db(), *pool_, add_key(ws, "m10"), ws));
    EXPECT_EQ(active(ws), key);
}

}  // namespace
}  // namespace tarnlex::tool_config::grok::test
