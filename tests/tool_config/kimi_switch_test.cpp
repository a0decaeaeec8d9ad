// Switching Kimi profiles here and over a real sshd: files first, activation last, credential
// files 0600 in a 0700 folder, snapshot keys that could leave the folder never written.
#include <nlohmann/json.hpp>

#include "api_config/profile_store.h"
#include "core/json_utils.h"
#include "secrets/local_crypto.h"
#include "ssh/ssh_test_support.h"
#include "tool_config/kimi_code/config_text.h"
#include "tool_config/kimi_code/switching.h"
#include "tool_config/kimi_fixture.h"

namespace tarnlex::tool_config::kimi_code::test {
namespace {

namespace fs = std::filesystem;
using tarnlex::testing::mode_of;
using tarnlex::testing::read_file;
using tarnlex::testing::write_file;

// A snapshot with one good file, one stray file name per unsafe key, and a non-string member.
std::string hostile_snapshot(const std::string& user_id) {
    // Each inner pair starts with a string, so nlohmann builds an object from the list. Joined to
    // the folder unchecked, "../escape.json" would land in .kimi-code itself and "a/b.json" in a
    // subfolder.
    return core::dump_json(nlohmann::json{{"kimi-code.json", credential_for(user_id)},
                          {"../escape.json", "x"},
                          {"a/b.json", "x"},
                          {"a\\b.json", "x"},
                          {"number.json", 5}});
}

// Inserts the profile straight into the store instead of going through a login, which is how the
// unsafe keys get into a saved snapshot. The profile is not activated; that is left to
// switch_profile. The check is an EXPECT because ASSERT macros cannot be used in a function that
// returns a value.
std::string add_oauth(database::Database& db, const std::string& user_id, const std::string& workspace = "local") {
    api_config::NewProfile p;
    p.id = *api_config::new_profile_id();
    p.name = user_id;
    p.provider = "kimi-oauth";
    p.tool_id = "kimi-code";
    p.auth_type = "oauth";
    p.oauth_payload = *secrets::encrypt_value(hostile_snapshot(user_id));
    p.workspace_id = workspace;
    EXPECT_TRUE(api_config::insert_profile(db, p));
    return p.id;
}

// Helpers shared by the local and the remote suite.
struct SwitchHelpers {
    // MAX with COALESCE yields one row in every case, so "" means that no profile is active. A
    // NULL workspace_id is counted as "local".
    static std::string active(KimiEnv& env, const std::string& workspace) {
        return env.scalar("SELECT COALESCE(MAX(id), '') FROM api_profiles WHERE tool_id='kimi-code' AND is_active=1 AND "
                          "COALESCE(workspace_id,'local')='" + workspace + "'");
    }
    // The key is derived from the model, so "m1" gives "sk-m1" and a test can tell from
    // config.toml which profile was written.
    static std::string key_profile(KimiEnv& env, const std::string& workspace, const std::string& model) {
        return env.profiles_.add("key", workspace, "kimi-code", "kimi", "sk-" + model, "https://k.example/v1", model);
    }
};

// A local switch still takes a pool argument, so this suite hands over one that it never connects.
// The pointer is called pool_ as in the remote suite, so both write the same switch_profile call.
class KimiSwitch : public KimiTest {
protected:
    std::string active(const std::string& ws) { return SwitchHelpers::active(*this, ws); }
    std::string key_profile(const std::string& ws, const std::string& model) { return SwitchHelpers::key_profile(*this, ws, model); }
    ssh::SshConnectionPool unused_pool_;
    ssh::SshConnectionPool* pool_ = &unused_pool_;
};

// ConnectedSuite already brings the test base, so this holds KimiEnv and not KimiTest, which would
// add a second one. Two homes are in play: home_ for this machine and sshd_->home() for the host.
// Checks on either side show where a switch wrote.
class KimiRemoteSwitch : public ssh::test::ConnectedSuite, public KimiEnv {
protected:
    void SetUp() override {
        // The override hides the base SetUp, so it has to be called by name before the Kimi part
        // is set up.
        ConnectedSuite::SetUp();
        init();
    }
    // Removes the Kimi folder on the host, so that what one test wrote there cannot decide the
    // outcome of the next.
    void TearDown() override { fs::remove_all(sshd_->home() / ".kimi-code"); }
    std::string active(const std::string& ws) { return SwitchHelpers::active(*this, ws); }
    std::string key_profile(const std::string& ws, const std::string& model) { return SwitchHelpers::key_profile(*this, ws, model); }
};

TEST_F(KimiSwitch, LocalKeyThenOAuthThenNone) {
    // The user's own default model. The key profile puts its own settings into this file, and the
    // later OAuth switch has to give this default back.
    write_file(config(), "default_model = \"kimi-code/k3\"\n\n[models.\"kimi-code/k3\"]\nmodel = \"k3\"\n");
    const auto key = key_profile("local", "m1");
    ASSERT_TRUE(switch_profile(db(), *pool_, key, "local"));
    EXPECT_EQ(active("local"), key);
    EXPECT_NE(read_file(config()).find("api_key = \"sk-m1\""), std::string::npos);
    // The mask drops the file type bits and leaves the permissions for the comparison.
    EXPECT_EQ(mode_of(config()) & 0777, 0600u) << "the file now holds a key";

    // A switch to OAuth replaces the login files only: old.json would leave a second account
    // beside the new one and must go, while keep.txt is not a credential file and must stay.
    write_file(credentials() / "old.json", credential_for("u-old"));
    write_file(credentials() / "keep.txt", "mine");
    const auto oauth = add_oauth(db(), "u-1");
    ASSERT_TRUE(switch_profile(db(), *pool_, oauth, "local"));
    EXPECT_EQ(active("local"), oauth);
    EXPECT_FALSE(fs::exists(credentials() / "old.json"));
    EXPECT_EQ(read_file(credentials() / "keep.txt"), "mine");
    EXPECT_EQ(read_file(credentials() / "kimi-code.json"), credential_for("u-1"));
    EXPECT_EQ(mode_of(credentials() / "kimi-code.json") & 0777, 0600u);
    EXPECT_EQ(mode_of(credentials()) & 0777, 0700u);
    // "b.json" guards against cutting "a/b.json" down to its last part and writing that.
    // "number.json" has a number for its text and must be skipped without failing the switch.
    for (const char* stray : {"number.json", "b.json"}) EXPECT_FALSE(fs::exists(credentials() / stray)) << stray;
    // This is where "../escape.json" would end up when resolved from the credentials folder.
    EXPECT_FALSE(fs::exists(kimi() / "escape.json"));
    // The block went and the user's default came back.
    EXPECT_EQ(parse_default_model(read_file(config())), "kimi-code/k3");
    EXPECT_EQ(read_file(config()).find("tarnlex-kimi"), std::string::npos);

    ASSERT_TRUE(switch_profile(db(), *pool_, std::nullopt, "local"));
    EXPECT_EQ(active("local"), "");
}

TEST_F(KimiSwitch, ALocalWriteThatFailsLeavesTheActivation) {
    const auto first = key_profile("local", "m1");
    ASSERT_TRUE(switch_profile(db(), *pool_, first, "local"));
    const auto before = read_file(config());
    // An unreadable file is never overwritten, and the switch does not activate.
    ASSERT_EQ(::truncate(config().c_str(), 0), 0);
    // The bytes 0xFF and 0xFE never occur in UTF-8, so the file exists but cannot be taken as
    // text. The length is given so that exactly these two bytes are written.
    write_file(config(), std::string("\xff\xfe", 2));
    const auto second = key_profile("local", "m2");
    auto refused = switch_profile(db(), *pool_, second, "local");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("读取 config.toml 失败: ")) << refused.error();
    // The files are written before the activation moves, so a failed write leaves the first
    // profile active.
    EXPECT_EQ(active("local"), first);
    EXPECT_EQ(read_file(config()), std::string("\xff\xfe", 2));
    // config.toml is still unreadable here, yet the error names the profile: the id is looked up
    // before a file is touched.
    EXPECT_EQ(switch_profile(db(), *pool_, "nope", "local").error(), "档案不存在: nope");
}

// The remote counterpart of the local test: files are prepared and checked in the home of the
// sshd, while the activation is recorded in the local database under the workspace id "remote:"
// plus the host.
TEST_F(KimiRemoteSwitch, OAuthAndKeyProfiles) {
    const std::string ws = "remote:" + kHost;
    const fs::path host_kimi = sshd_->home() / ".kimi-code";
    write_file(host_kimi / "credentials" / "stale.json", "{}");
    // There is a model table but no default_model. The switch has to fill the default from this
    // table, which gives "kimi-code/a" below.
    write_file(host_kimi / "config.toml", "[models.\"kimi-code/a\"]\nmodel = \"a\"\n");
    const auto oauth = add_oauth(db(), "u-r", ws);
    ASSERT_TRUE(switch_profile(db(), *pool_, oauth, ws));
    EXPECT_EQ(active(ws), oauth);
    // Activation is kept per workspace, so switching the host must not activate anything for
    // "local".
    EXPECT_EQ(active("local"), "");
    EXPECT_FALSE(fs::exists(host_kimi / "credentials" / "stale.json"));
    EXPECT_EQ(read_file(host_kimi / "credentials" / "kimi-code.json"), credential_for("u-r"));
    EXPECT_EQ(mode_of(host_kimi / "credentials" / "kimi-code.json") & 0777, 0600u);
    EXPECT_EQ(mode_of(host_kimi / "credentials") & 0777, 0700u);
    EXPECT_FALSE(fs::exists(host_kimi / "escape.json"));
    EXPECT_EQ(parse_default_model(read_file(host_kimi / "config.toml")), "kimi-code/a") << "the repair ran on the host";

    const auto key = key_profile(ws, "m9");
    ASSERT_TRUE(switch_profile(db(), *pool_, key, ws));
    EXPECT_NE(read_file(host_kimi / "config.toml").find("api_key = \"sk-m9\""), std::string::npos);
    EXPECT_EQ(mode_of(host_kimi / "config.toml") & 0777, 0600u);
    // config() lies in the local home, so a remote switch that wrote through the local path would
    // show up here.
    EXPECT_FALSE(fs::exists(config())) << "nothing local changed";
}

TEST_F(KimiRemoteSwitch, CleanUpFailureLeavesTheActivation) {
    const std::string ws = "remote:" + kHost;
    const auto key = key_profile(ws, "m1");
    // Gives the host an active profile first; without one, the check after the failure could not
    // tell a kept activation from none.
    ASSERT_TRUE(switch_profile(db(), *pool_, key, ws));
    // A plain file where the credentials folder belongs makes the clean-up script fail.
    write_file(sshd_->home() / ".kimi-code" / "credentials", "not a folder");
    auto refused = switch_profile(db(), *pool_, add_oauth(db(), "u-x", ws), ws);
    ASSERT_FALSE(refused);
    // Only the start is compared, since the exit code of the remote script follows.
    EXPECT_TRUE(refused.error().starts_with("清理远端 credentials 目录失败 (exit=")) << refused.error();
    EXPECT_EQ(active(ws), key);

    // To no profile on a host without config.toml: nothing written, nothing active.
    fs::remove_all(sshd_->home() / ".kimi-code");
    ASSERT_TRUE(switch_profile(db(), *pool_, std::nullopt, ws));
    EXPECT_EQ(active(ws), "");
    EXPECT_FALSE(fs::exists(sshd_->home() / ".kimi-code" / "config.toml"));
}

}  // namespace
}  // namespace tarnlex::tool_config::kimi_code::test
