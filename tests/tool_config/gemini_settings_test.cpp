// Gemini CLI's settings.json, auth summary (here and over sshd), launch environment, profiles and
// the transcript finder.
#include <gtest/gtest.h>

#include "api_config/fixture.h"
#include "core/json_utils.h"
#include "ssh/pool.h"
#include "ssh/ssh_test_support.h"
#include "support/temp_dir.h"
#include "support/tool_home.h"
#include "tool_config/gemini_cli/settings.h"
#include "workspace/config_files.h"

namespace tarnlex::tool_config::gemini_cli {
namespace {

namespace fs = std::filesystem;
using tarnlex::testing::read_file;
using tarnlex::testing::write_file;

// A private home, no Gemini variables, and a profile store.
struct GeminiEnv {
    // Stands first because db() and add() go through it; the profile rows the tests create live in
    // this database and not in the private home.
    api_config::testing::ProfileDb profiles;
    tarnlex::testing::TempDir home;
    // home has to be declared above this line: members are built in declaration order and the path
    // is read here. They are destroyed in reverse, so HOME is put back before the folder goes.
    tarnlex::testing::ScopedEnv home_env{"HOME", home.path().c_str()};
    tarnlex::testing::ScopedToolHome gemini_home_env{"GEMINI_HOME", std::nullopt};
    tarnlex::testing::ScopedEnv key_env{"GEMINI_API_KEY", nullptr};
    tarnlex::testing::ScopedEnv adc_env{"CLOUDSDK_CONFIG", nullptr};
    fs::path settings() const { return home.path() / ".gemini" / "settings.json"; }
    database::Database& db() { return *profiles.db; }
    // A profile with an empty key also gets an empty base URL, so add("keyless", "") makes a row
    // that contributes a model and nothing else.
    std::string add(const std::string& name, const std::string& key, const std::string& workspace = "local") {
        return profiles.add(name, workspace, "gemini", "google", key, key.empty() ? "" : "https://g.example", "gemini-x");
    }
};

class GeminiSettings : public ::testing::Test, public GeminiEnv {
protected:
    // auth_status takes a pool for a local workspace too, so the local tests need one although
    // they connect to no host.
    ssh::SshConnectionPool pool_;
};

TEST_F(GeminiSettings, ApplyMatrix) {
    struct Case {
        std::string name;
        std::optional<std::string> before;
        ApiConfig config;
        std::string after;
    };
    // An empty model removes the whole model object: {"theme":"t","model":{"name":"a","extra":1}}
    // becomes {"theme":"t"}. A non-empty one replaces the object, so "extra" goes as well. A key
    // sets selectedType when security is absent, but a security or auth value that is present and
    // not an object, null included, is left as it stands. An empty key leaves security alone.
    const std::vector<Case> cases = {
        {"missing file, key and model", std::nullopt, {"k", "m"},
         R"({"model":{"name":"m"},"security":{"auth":{"selectedType":"gemini-api-key"}}})"},
        {"empty key and model", R"({"theme":"t","model":{"name":"a","extra":1}})", {"", ""}, R"({"theme":"t"})"},
        {"model replaced whole", R"({"model":{"name":"a","extra":1}})", {"", "b"}, R"({"model":{"name":"b"}})"},
        {"security of another kind", R"({"security":"s"})", {"k", "m"}, R"({"model":{"name":"m"},"security":"s"})"},
        {"security that is null", R"({"security":null})", {"k", "m"}, R"({"model":{"name":"m"},"security":null})"},
        {"auth that is null", R"({"security":{"auth":null}})", {"k", ""}, R"({"security":{"auth":null}})"},
        {"empty key keeps the mode", R"({"security":{"auth":{"selectedType":"oauth-personal"}}})", {"", "m"},
         R"({"model":{"name":"m"},"security":{"auth":{"selectedType":"oauth-personal"}}})"},
    };
    for (const auto& c : cases) {
        // Starting each round without the folder keeps one case's file out of the next, and makes
        // the first case prove that apply creates both folder and file.
        fs::remove_all(home.path() / ".gemini");
        if (c.before) write_file(settings(), *c.before);
        ASSERT_TRUE(apply_api_profile(c.config)) << c.name;
        // Parsing and dumping again takes the file's indentation out of the comparison, so this
        // line checks content only.
        EXPECT_EQ(core::dump_json(core::parse_json_or_throw(read_file(settings()))), c.after) << c.name;
        EXPECT_FALSE(read_file(settings()).ends_with("\n")) << c.name;
    }
}

TEST_F(GeminiSettings, ReadBackTakesTheModelOfAnyShapeAndTheKeyOfTheEnvironment) {
    struct Case {
        std::optional<std::string> file;
        std::string model;
    };
    // A model may be a plain string or an object with a string name. Any other shape, such as
    // {"name":7}, reads as an empty model and not as an error, and so does a file of white space.
    const std::vector<Case> cases = {
        {std::nullopt, ""},
        {" \n", ""},
        {R"({"model":"flash"})", "flash"},
        {R"({"model":{"name":"pro","extra":1}})", "pro"},
        {R"({"model":{"label":"pro"}})", ""},
        {R"({"model":{"name":7}})", ""},
        {R"([1])", ""},  // JSON, just not an object: nothing to read, nothing refused
    };
    for (const auto& c : cases) {
        fs::remove_all(home.path() / ".gemini");
        if (c.file) write_file(settings(), *c.file);
        const auto read = read_api_config();
        ASSERT_TRUE(read) << c.file.value_or("(none)") << ": " << read.error();
        EXPECT_EQ(read->model, c.model) << c.file.value_or("(none)");
        // The fixture clears GEMINI_API_KEY, so an empty key is expected whatever the file holds.
        EXPECT_EQ(read->api_key, "");
    }
    // Broken JSON is an error, unlike the odd but valid shapes above.
    write_file(settings(), "{ broken");
    EXPECT_TRUE(read_api_config().error().starts_with("解析 settings.json 失败: ")) << read_api_config().error();
    tarnlex::testing::ScopedEnv key{"GEMINI_API_KEY", "env-key"};
    // The broken file has to go first, or the read would fail before it could answer with a key.
    // With no file at all, the key still comes from the environment.
    fs::remove_all(home.path() / ".gemini");
    EXPECT_EQ(read_api_config()->api_key, "env-key");
}

TEST_F(GeminiSettings, AFileThatDoesNotReadIsNeverReplaced) {
    // "[1]" reads back as an empty model in the test above, yet here it must be refused, because
    // writing would lose the array. The last text is given its length and is not valid UTF-8.
    for (const std::string& bad : {std::string("{ broken"), std::string("[1]"), std::string("\xff\xfe", 2)}) {
        write_file(settings(), bad);
        EXPECT_FALSE(apply_api_profile({"k", "m"}));
        const auto id = add("p", "k");
        EXPECT_FALSE(switch_profile(db(), id, "local"));
        // The switch fails as a whole: if the row became active while the file kept its old
        // content, the database and the CLI would disagree. Each round adds another profile, so
        // the count covers the earlier rounds too.
        EXPECT_EQ(profiles.scalar("SELECT COUNT(*) FROM api_profiles WHERE tool_id='gemini' AND is_active=1"), "0");
        EXPECT_EQ(read_file(settings()), bad);
    }
    EXPECT_TRUE(read_settings_text().error().starts_with("读取 settings.json 失败: ")) << "the last case is not UTF-8";
}

TEST_F(GeminiSettings, AuthStatusPrecedenceAndEnvironment) {
    // Each call computes the status afresh, so the checks below follow one home as sources of
    // login are added to it. Compact output lets them search for exact pieces of text.
    auto status = [&](const std::string& ws = "local") { return core::dump_json(to_json(*auth_status(db(), pool_, ws))); };
    EXPECT_EQ(status(), R"({"mode":"none","hasOAuth":false,"hasApiKey":false,"hasEnvApiKey":false,"hasProfileApiKey":false,"activeProfileName":null})");
    // With CLOUDSDK_CONFIG cleared by the fixture, Google's default credentials are looked up
    // under the private HOME.
    write_file(home.path() / ".config" / "gcloud" / "application_default_credentials.json", "{}");
    EXPECT_NE(status().find(R"("mode":"oauth")"), std::string::npos);
    tarnlex::testing::ScopedEnv key("GEMINI_API_KEY", "env-key");
    // The order from weakest to strongest is OAuth files, environment key, profile key. An active
    // profile without a key is still named in the status but does not outrank the environment.
    const auto keyless = add("keyless", "");
    ASSERT_TRUE(switch_profile(db(), keyless, "local"));
    EXPECT_NE(status().find(R"("mode":"env_api_key")"), std::string::npos);
    EXPECT_NE(status().find(R"("activeProfileName":"keyless")"), std::string::npos);
    const auto keyed = add("keyed", "sk-g");
    ASSERT_TRUE(switch_profile(db(), keyed, "local"));
    EXPECT_NE(status().find(R"("mode":"api_key")"), std::string::npos);
    EXPECT_EQ(*active_api_key(db()), "sk-g");
    // The launch environment carries the key and base URL; the model is not in it and travels
    // through settings.json, as the next check shows.
    EXPECT_EQ(*active_env(db()), (std::map<std::string, std::string>{{"GEMINI_API_KEY", "sk-g"},
                                                                      {"GOOGLE_GEMINI_BASE_URL", "https://g.example"}}));
    EXPECT_EQ(core::parse_json_or_throw(read_file(settings()))["model"]["name"], "gemini-x");
    // Back to the CLI's own login: the model goes, the key mode stays.
    ASSERT_TRUE(switch_profile(db(), std::nullopt, "local"));
    // Compared as raw text, this also fixes the two-space indent and the missing final line feed.
    // The selectedType was written by the switch to "keyed".
    EXPECT_EQ(read_file(settings()), "{\n  \"security\": {\n    \"auth\": {\n      \"selectedType\": \"gemini-api-key\"\n    }\n  }\n}");
    // GEMINI_API_KEY is still "env-key" here, so this lookup answers from the active profile alone
    // and does not fall back to the environment.
    EXPECT_EQ(*active_api_key(db()), std::nullopt);
    EXPECT_TRUE(active_env(db())->empty());
}

TEST_F(GeminiSettings, ProfileRowsAndTheirMessages) {
    // The values are name, provider, key, base URL, model and the proxy flag, in that order.
    auto created = create_profile(db(), {"n", "google", "k", "https://b", "m", true}, "local");
    ASSERT_TRUE(created);
    const std::string id = created->id;
    EXPECT_TRUE(created->use_proxy);
    EXPECT_EQ(update_profile(db(), "nope", {"n", "g", "k", "", "m", false}).error(), "Gemini 配置 'nope' 不存在");
    EXPECT_EQ(delete_profile(db(), "nope").error(), "Gemini 配置 'nope' 不存在");
    ASSERT_TRUE(update_profile(db(), id, {"n2", "google", "k2", "", "m2", false}));
    EXPECT_FALSE(fs::exists(settings())) << "an inactive profile touches no file";
    ASSERT_TRUE(switch_profile(db(), id, "local"));
    // The same kind of update as before, but the profile is now active, so the new model must
    // reach settings.json at once and not wait for the next switch.
    ASSERT_TRUE(update_profile(db(), id, {"n2", "google", "k2", "", "m3", false}));
    EXPECT_EQ(core::parse_json_or_throw(read_file(settings()))["model"]["name"], "m3");
    // Deleting the active profile must not delete settings.json, which can also hold the user's
    // own settings.
    ASSERT_TRUE(delete_profile(db(), id));
    EXPECT_TRUE(fs::exists(settings()));
}

TEST_F(GeminiSettings, FinderWalksDepthFirstAndSurvivesALinkLoop) {
    const fs::path root = home.path() / "sessions";
    write_file(root / "2025" / "01" / "rollout-abc.jsonl", "");
    fs::create_directories(root / "loop");
    // back points at the root again, so a walk that followed links without a guard would go round
    // root/loop/back/loop/back.
    fs::create_directory_symlink(root, root / "loop" / "back");
    EXPECT_EQ(find_file_recursive(root, "abc", ".jsonl"), root / "2025" / "01" / "rollout-abc.jsonl");
    // A name that matches nothing forces the walk through the whole tree, so this is the call that
    // cannot avoid the loop.
    EXPECT_FALSE(find_file_recursive(root, "zzz", ".jsonl"));
    // The ending must match in full: "rollout-abc.jsonl" contains ".json" but does not end with
    // it.
    EXPECT_FALSE(find_file_recursive(root, "abc", ".json"));
    EXPECT_FALSE(find_file_recursive(home.path() / "missing", "abc", ".jsonl"));
}

// Two homes are in play: home is this machine's private folder, and sshd_->home() is the one the
// host's sessions see.
class GeminiRemoteStatus : public ssh::test::ConnectedSuite, public GeminiEnv {
protected:
    void TearDown() override { fs::remove_all(sshd_->home() / ".gemini"); }
};

TEST_F(GeminiRemoteStatus, ProbesTheHostsOwnFiles) {
    const std::string ws = "remote:" + kHost;
    // Like the login file below, this machine's key must not count for the host, hence the mode
    // "none".
    tarnlex::testing::ScopedEnv key("GEMINI_API_KEY", "env-key");
    write_file(home.path() / ".gemini" / "oauth_creds.json", "{}");  // this machine's login does not count there
    EXPECT_NE(core::dump_json(to_json(*auth_status(db(), *pool_, ws))).find(R"("mode":"none")"), std::string::npos);
    write_file(sshd_->home() / ".gemini" / ".credentials.json", "{}");
    EXPECT_NE(core::dump_json(to_json(*auth_status(db(), *pool_, ws))).find(R"("mode":"oauth","hasOAuth":true,"hasApiKey":false)"),
              std::string::npos);
    // The profile's key outranks the host's OAuth file, as it does locally.
    const auto remote_profile = add("r", "sk-r", ws);
    ASSERT_TRUE(switch_profile(db(), remote_profile, ws));
    EXPECT_NE(core::dump_json(to_json(*auth_status(db(), *pool_, ws))).find(R"("mode":"api_key")"), std::string::npos);
    EXPECT_FALSE(fs::exists(settings())) << "a remote switch writes no local file";
}

// A host whose sessions set GEMINI_HOME: its login files and settings.json are read and written
// there, not in the default folder (which holds decoys).
class GeminiMovedRemoteHome : public ssh::test::ConnectedSuite, public GeminiEnv {
protected:
    static void SetUpTestSuite() {
        // The folder must exist before start, because its path goes into the environment of the
        // host's sessions. It is static since the server is started once for the suite.
        moved_ = new tarnlex::testing::TempDir();
        start({{}, {"GEMINI_HOME=" + moved_->path().string()}});
    }
    static void TearDownTestSuite() {
        // The base teardown runs before the folder is deleted, the reverse of the setup order.
        ConnectedSuite::TearDownTestSuite();
        delete moved_;
    }
    void TearDown() override { fs::remove_all(sshd_->home() / ".gemini"); }
    static inline tarnlex::testing::TempDir* moved_ = nullptr;
};

TEST_F(GeminiMovedRemoteHome, LoginAndSettingsFollowTheHostsVariable) {
    const std::string ws = "remote:" + kHost;
    const fs::path decoy = sshd_->home() / ".gemini";
    const auto mode = [&] { return core::dump_json(to_json(*auth_status(db(), *pool_, ws))); };
    write_file(decoy / "oauth_creds.json", "{}");
    // The login in the default folder is ignored once the variable is set; it is not a fallback.
    EXPECT_NE(mode().find(R"("mode":"none")"), std::string::npos);
    write_file(moved_->path() / "credentials.json", "{}");
    EXPECT_NE(mode().find(R"("mode":"oauth","hasOAuth":true)"), std::string::npos);

    // The two themes differ, so the value read back tells which file was used.
    write_file(decoy / "settings.json", R"({"theme":"decoy"})");
    write_file(moved_->path() / "settings.json", R"({"theme":"moved"})");
    auto read = workspace::read_gemini_settings(*pool_, ws);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ((*read)["theme"], "moved");
    ASSERT_TRUE(workspace::write_gemini_settings(*pool_, ws, workspace::json{{"theme", "written"}}));
    EXPECT_EQ(core::parse_json_or_throw(read_file(moved_->path() / "settings.json"))["theme"], "written");
    // The decoy must stay byte for byte the same, which shows that the write went to the moved
    // folder alone.
    EXPECT_EQ(read_file(decoy / "settings.json"), R"({"theme":"decoy"})");
}

}  // namespace
}  // namespace tarnlex::tool_config::gemini_cli
