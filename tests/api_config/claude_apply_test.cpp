// Applying key profiles to Claude Code's files in a temporary CLAUDE_CONFIG_DIR.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "api_config/claude_apply.h"
#include "api_config/fixture.h"
#include "core/json_utils.h"
#include "database/settings.h"

using namespace tarnlex;
using namespace tarnlex::api_config;
using namespace tarnlex::api_config::testing;
using tarnlex::testing::read_file;
using tarnlex::testing::write_file;
namespace fs = std::filesystem;

namespace {

ApiProfile key_profile(std::string provider, std::string base_url, std::string model, std::string key = "sk-ant-0123456789abcdefghijXYZ",
                       std::string key_auth = "auto") {
    ApiProfile p;
    p.id = "p1";
    p.name = "relay";
    p.provider = std::move(provider);
    p.base_url = std::move(base_url);
    p.model = std::move(model);
    p.api_key = std::move(key);
    p.key_auth_type = std::move(key_auth);
    p.tool_id = "claude-code";
    return p;
}

}  // namespace

TEST(ClaudeApply, SettingsTable) {
    const std::string tiers[] = {"ANTHROPIC_DEFAULT_OPUS_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL", "ANTHROPIC_DEFAULT_HAIKU_MODEL",
                                 "CLAUDE_CODE_SUBAGENT_MODEL"};
    struct Case {
        std::string what;
        ApiProfile profile;
        nlohmann::json env_before;
        nlohmann::json expected_env;  // the whole env afterwards
    };
    const nlohmann::json old_tiers{{"ANTHROPIC_DEFAULT_OPUS_MODEL", "o"}, {"ANTHROPIC_DEFAULT_SONNET_MODEL", "s"},
                                   {"ANTHROPIC_DEFAULT_HAIKU_MODEL", "h"}, {"CLAUDE_CODE_SUBAGENT_MODEL", "a"}};
    auto with = [](nlohmann::json base, const nlohmann::json& more) {
        base.update(more);
        return base;
    };
    const std::string key = "sk-ant-0123456789abcdefghijXYZ";
    const std::vector<Case> cases = {
        {"deepseek auto sends a bearer token", key_profile("deepseek", "https://api.deepseek.com/anthropic", ""),
         {{"ANTHROPIC_API_KEY", "old"}},
         {{"ANTHROPIC_AUTH_TOKEN", key}, {"ANTHROPIC_BASE_URL", "https://api.deepseek.com/anthropic"}}},
        {"zhipu international host auto sends a bearer token", key_profile("custom", " https://api.z.ai/api/anthropic ", ""),
         nlohmann::json::object(), {{"ANTHROPIC_AUTH_TOKEN", key}, {"ANTHROPIC_BASE_URL", "https://api.z.ai/api/anthropic"}}},
        {"explicit api_key wins over the provider", key_profile("deepseek", "https://d", "", key, "api_key"),
         {{"ANTHROPIC_AUTH_TOKEN", "old"}}, {{"ANTHROPIC_API_KEY", key}, {"ANTHROPIC_BASE_URL", "https://d"}}},
        {"official endpoint clears the tiers and a 1M window, even for [1m]", key_profile("anthropic", "", "claude-sonnet-4[1m]"),
         with(old_tiers, {{"CLAUDE_CODE_AUTO_COMPACT_WINDOW", "1000000"}, {"ANTHROPIC_BASE_URL", "https://old"}}),
         {{"ANTHROPIC_API_KEY", key}, {"ANTHROPIC_MODEL", "claude-sonnet-4[1m]"}}},
        {"a custom [1M] model sets the tiers and the compact window", key_profile("custom", "https://relay.example/", " glm-4.6[1M] "),
         nlohmann::json::object(),
         with({{"ANTHROPIC_API_KEY", key}, {"ANTHROPIC_BASE_URL", "https://relay.example"}, {"ANTHROPIC_MODEL", "glm-4.6[1M]"},
               {"CLAUDE_CODE_AUTO_COMPACT_WINDOW", "1000000"}},
              {{tiers[0], "glm-4.6[1M]"}, {tiers[1], "glm-4.6[1M]"}, {tiers[2], "glm-4.6[1M]"}, {tiers[3], "glm-4.6[1M]"}})},
        {"no model keeps the tiers and a user's compact window", key_profile("custom", "https://relay.example///  ", ""),
         with(old_tiers, {{"ANTHROPIC_MODEL", "gone"}, {"CLAUDE_CODE_AUTO_COMPACT_WINDOW", "200000"}}),
         with(old_tiers, {{"ANTHROPIC_API_KEY", key}, {"ANTHROPIC_BASE_URL", "https://relay.example"},
                          {"CLAUDE_CODE_AUTO_COMPACT_WINDOW", "200000"}})},
        {"a numeric 1M window is ours to remove", key_profile("custom", "https://r", ""),
         {{"CLAUDE_CODE_AUTO_COMPACT_WINDOW", 1000000}}, {{"ANTHROPIC_API_KEY", key}, {"ANTHROPIC_BASE_URL", "https://r"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ClaudeHome home;
        write_file(home / "settings.json", core::dump_json(nlohmann::json{{"env", c.env_before}, {"theme", "dark"}}));
        FakeChatProxy proxy;
        ASSERT_TRUE(apply_profile_to_claude_settings(&c.profile, proxy));
        auto settings = read_json(home / "settings.json");
        EXPECT_EQ(settings["env"], c.expected_env);
        EXPECT_EQ(settings["theme"], "dark");
        EXPECT_EQ(settings["hasCompletedOnboarding"], true);
        EXPECT_FALSE(proxy.running);
    }
}

// settings.json receives the key, so it and its backup are owner-only whatever the umask or the
// file's earlier mode; the backup keeps the user's own file, key and all, after later switches.
TEST(ClaudeApply, SettingsWithAKeyAndTheirBackupAreOwnerOnly) {
    ClaudeHome home;
    const std::string own = R"({"theme":"dark","env":{"ANTHROPIC_AUTH_TOKEN":"sk-own-token-0123456789"}})";
    write_file(home / "settings.json", own);
    fs::permissions(home / "settings.json", fs::perms(0644));
    FakeChatProxy proxy;
    auto profile = key_profile("custom", "https://relay", "");
    const mode_t before = ::umask(022);
    ASSERT_TRUE(apply_profile_to_claude_settings(&profile, proxy));
    EXPECT_EQ(mode_of(home / "settings.json"), 0600u);
    ASSERT_TRUE(apply_profile_to_claude_settings(nullptr, proxy));
    ::umask(before);
    EXPECT_EQ(read_file(home / "settings.json.bak"), own);
    EXPECT_EQ(mode_of(home / "settings.json.bak"), 0600u);
    EXPECT_EQ(mode_of(home / "settings.json"), 0600u);
}

TEST(ClaudeApply, TopLevelModelRule) {
    struct Case {
        std::string top_model, profile_model, provider;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"claude-opus-4-1", "glm-4.6", "custom", false}, {"opus", "glm-4.6", "custom", true},
        {"anthropic/claude-opus", "glm-4.6", "custom", true}, {"claude-opus-4-1", "claude-sonnet-4", "custom", true},
        {"claude-opus-4-1", "glm-4.6", "anthropic", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.top_model + " / " + c.profile_model);
        ClaudeHome home;
        write_file(home / "settings.json", core::dump_json(nlohmann::json{{"model", c.top_model}}));
        FakeChatProxy proxy;
        auto profile = key_profile(c.provider, "https://relay", c.profile_model);
        ASSERT_TRUE(apply_profile_to_claude_settings(&profile, proxy));
        EXPECT_EQ(read_json(home / "settings.json").contains("model"), c.kept);
    }
}

TEST(ClaudeApply, OpenAiCompatStartsTheChatProxyAndPointsAtIt) {
    ClaudeHome home;
    FakeChatProxy proxy;
    auto profile = key_profile("OpenAI_Compat", "https://api.example.com/v1/", " gpt-5 ");
    ASSERT_TRUE(apply_profile_to_claude_settings(&profile, proxy));
    EXPECT_TRUE(proxy.running);
    EXPECT_EQ(proxy.upstream, "https://api.example.com/v1");
    EXPECT_EQ(proxy.model, "gpt-5");
    EXPECT_EQ(proxy.key, profile.api_key);
    EXPECT_EQ(read_json(home / "settings.json")["env"]["ANTHROPIC_BASE_URL"], "http://127.0.0.1:15900");
    // The file holds the proxy's access key of this run; the relay's key stays in the proxy.
    EXPECT_EQ(read_json(home / "settings.json")["env"]["ANTHROPIC_API_KEY"], "sk-tarnlex-run-key");
    EXPECT_EQ(read_file(home / "settings.json").find(profile.api_key), std::string::npos);

    // At exit the profile is written as it is: nothing points at the port we no longer hold.
    ASSERT_TRUE(apply_profile_to_claude_settings(&profile, proxy, ProxyUse::Direct));
    EXPECT_FALSE(proxy.running);
    EXPECT_EQ(read_json(home / "settings.json")["env"]["ANTHROPIC_BASE_URL"], "https://api.example.com/v1");
    EXPECT_EQ(read_json(home / "settings.json")["env"]["ANTHROPIC_API_KEY"], profile.api_key);

    // A proxy that cannot start leaves Claude Code on the upstream.
    FakeChatProxy broken;
    broken.fail_start = true;
    ASSERT_TRUE(apply_profile_to_claude_settings(&profile, broken));
    EXPECT_EQ(read_json(home / "settings.json")["env"]["ANTHROPIC_BASE_URL"], "https://api.example.com/v1");

    // A profile already naming the local proxy stops it and is written as given.
    auto local = key_profile("openai_compat", "http://LOCALHOST:15900", "gpt-5");
    ASSERT_TRUE(apply_profile_to_claude_settings(&local, proxy));
    EXPECT_FALSE(proxy.running);
    EXPECT_EQ(read_json(home / "settings.json")["env"]["ANTHROPIC_BASE_URL"], "http://LOCALHOST:15900");
}

TEST(ClaudeApply, ParksTheLoginAndRestoresIt) {
    ClaudeHome home;
    FakeChatProxy proxy;
    const std::string login = credentials_text("at-official", now_ms() + 3600000);
    write_file(home / ".credentials.json", login);
    write_file(home / "settings.json", R"({"apiKey":"x","apiKeyHelper":"y","env":{"ANTHROPIC_MODEL":"m","KEEP":"1"}})");
    auto profile = key_profile("custom", "https://relay", "");

    ASSERT_TRUE(apply_profile_to_claude_settings(&profile, proxy));
    EXPECT_FALSE(fs::exists(home / ".credentials.json"));
    EXPECT_EQ(read_file(home / ".credentials.json.official-backup"), login);
    EXPECT_EQ(mode_of(home / ".credentials.json.official-backup"), 0600u);
    // A second key profile leaves the parked login alone.
    ASSERT_TRUE(apply_profile_to_claude_settings(&profile, proxy));
    EXPECT_EQ(read_file(home / ".credentials.json.official-backup"), login);

    // A new login that appeared meanwhile is parked in turn; the older one is archived.
    const std::string newer = credentials_text("at-newer", now_ms() + 7200000);
    write_file(home / ".credentials.json", newer);
    ASSERT_TRUE(apply_profile_to_claude_settings(&profile, proxy));
    EXPECT_EQ(read_file(home / ".credentials.json.official-backup"), newer);
    int archived = 0;
    for (const auto& e : fs::directory_iterator(home.config))
        if (e.path().filename().string().starts_with(".credentials.json.official-backup.")) {
            ++archived;
            EXPECT_EQ(read_file(e.path()), login);
            EXPECT_EQ(mode_of(e.path()), 0600u);
        }
    EXPECT_EQ(archived, 1);

    // Restore: the parked login comes back; the profile's entries and apiKey/apiKeyHelper go.
    write_file(home / ".credentials.json", "{\"stray\":true}");
    ASSERT_TRUE(apply_profile_to_claude_settings(nullptr, proxy));
    EXPECT_EQ(read_file(home / ".credentials.json"), newer);
    EXPECT_EQ(mode_of(home / ".credentials.json"), 0600u);
    EXPECT_FALSE(fs::exists(home / ".credentials.json.official-backup"));
    auto settings = read_json(home / "settings.json");
    EXPECT_EQ(settings["env"], (nlohmann::json{{"KEEP", "1"}}));
    EXPECT_FALSE(settings.contains("apiKey"));
    EXPECT_FALSE(settings.contains("apiKeyHelper"));
    EXPECT_EQ(proxy.stops, 4);
}

TEST(ClaudeApply, RestoreWithoutAParkedLoginTouchesNoCredentialFile) {
    ClaudeHome home;
    FakeChatProxy proxy;
    write_file(home / "settings.json", R"({"env":{"ANTHROPIC_API_KEY":"k","ANTHROPIC_AUTH_TOKEN":"t","ANTHROPIC_BASE_URL":"u"},"apiKey":"x"})");
    ASSERT_TRUE(apply_profile_to_claude_settings(nullptr, proxy));
    EXPECT_FALSE(fs::exists(home / ".credentials.json"));
    auto settings = read_json(home / "settings.json");
    EXPECT_EQ(settings["env"], nlohmann::json::object());
    EXPECT_FALSE(settings.contains("apiKey"));
}

TEST(ClaudeApply, AFileThatIsNotAnObjectIsRefusedAndKept) {
    for (const std::string bad : {"[1,2]", "{\"env\": ", "\"text\""}) {
        SCOPED_TRACE(bad);
        ClaudeHome home;
        FakeChatProxy proxy;
        write_file(home / "settings.json", bad);
        write_file(home / ".credentials.json", credentials_text("at", 1));
        auto profile = key_profile("custom", "https://relay", "");
        auto r = apply_profile_to_claude_settings(&profile, proxy);
        ASSERT_FALSE(r);
        EXPECT_EQ(read_file(home / "settings.json"), bad);
        EXPECT_TRUE(fs::exists(home / ".credentials.json"));  // the login was not moved either
    }
}

TEST(ClaudeApply, ApprovalIsIdempotentAndMovesARejectedTail) {
    ClaudeHome home;
    const fs::path state = home.home.path() / ".claude.json";
    // CLAUDE_CONFIG_DIR exists, so <J> is inside it.
    const fs::path j = home / ".claude.json";
    auto profile = key_profile("custom", "https://relay", "", "sk-ant-api03-AAAAAAAAAAbbbbbbbbbbCCCCCCCCCC");
    const std::string tail = "bbbbbbbbbbCCCCCCCCCC";
    write_file(j, core::dump_json(nlohmann::json{{"customApiKeyResponses", {{"approved", {"other"}}, {"rejected", {tail, "x"}}}}, {"keep", 1}}));
    approve_custom_api_key(profile);
    auto doc = read_json(j);
    EXPECT_EQ(doc["customApiKeyResponses"]["approved"], (nlohmann::json{"other", tail}));
    EXPECT_EQ(doc["customApiKeyResponses"]["rejected"], (nlohmann::json{"x"}));
    EXPECT_EQ(doc["keep"], 1);
    EXPECT_FALSE(fs::exists(state));

    // Approving again changes nothing, so the file is not written (no backup made).
    fs::remove(home / ".claude.json.bak");
    approve_custom_api_key(profile);
    EXPECT_FALSE(fs::exists(home / ".claude.json.bak"));

    // A short key is approved whole; a bearer-token profile needs no approval.
    approve_custom_api_key(key_profile("custom", "https://relay", "", "short-key"));
    EXPECT_EQ(read_json(j)["customApiKeyResponses"]["approved"].back(), "short-key");
    approve_custom_api_key(key_profile("deepseek", "https://relay", "", "sk-deepseek-token-000000000000"));
    EXPECT_EQ(read_json(j)["customApiKeyResponses"]["approved"].size(), 3u);

    // An unparsable state file is never overwritten.
    write_file(j, "{broken");
    approve_custom_api_key(profile);
    EXPECT_EQ(read_file(j), "{broken");
}

TEST(ClaudeApply, ProxySyncWritesOnlyWhatItManages) {
    ProfileDb t;
    ClaudeHome home;
    FakeProxyEnvironment environment;
    // Nothing configured and never managed: settings.json is not created.
    ASSERT_TRUE(sync_claude_settings_proxy(*t.db, environment));
    EXPECT_FALSE(fs::exists(home / "settings.json"));

    write_file(home / "settings.json", R"({"env":{"HTTP_PROXY":"http://user-set:1","KEEP":"1"}})");
    environment.vars = {{"HTTPS_PROXY", "http://127.0.0.1:7890"}, {"NO_PROXY", "localhost"}};
    ASSERT_TRUE(sync_claude_settings_proxy(*t.db, environment));
    EXPECT_EQ(read_json(home / "settings.json")["env"],
              (nlohmann::json{{"HTTPS_PROXY", "http://127.0.0.1:7890"}, {"NO_PROXY", "localhost"}, {"KEEP", "1"}}));
    EXPECT_EQ(t.scalar("SELECT value FROM settings WHERE key = 'claude.settingsProxyManaged'"), "true");

    environment.vars.clear();
    ASSERT_TRUE(sync_claude_settings_proxy(*t.db, environment));
    EXPECT_EQ(read_json(home / "settings.json")["env"], (nlohmann::json{{"KEEP", "1"}}));
    EXPECT_EQ(t.scalar("SELECT value FROM settings WHERE key = 'claude.settingsProxyManaged'"), "false");
}

TEST(ClaudeApply, Predicates) {
    EXPECT_TRUE(is_official_anthropic("official", "https://x"));
    EXPECT_TRUE(is_official_anthropic("custom", "  "));
    EXPECT_TRUE(is_official_anthropic("custom", "https://api.anthropic.com"));
    EXPECT_FALSE(is_official_anthropic("custom", "https://relay"));
    EXPECT_TRUE(is_claude_model_id(" Claude-Opus-4 "));
    EXPECT_FALSE(is_claude_model_id("opus"));
    EXPECT_FALSE(is_claude_model_id("claude-x/y"));
    EXPECT_FALSE(openai_compat_bypasses_local_proxy("https://x", "openai", 15900));
    EXPECT_FALSE(openai_compat_bypasses_local_proxy("  ", "openai_compat", 15900));
    EXPECT_FALSE(openai_compat_bypasses_local_proxy("http://127.0.0.1:15900/v1", "openai_compat", 15900));
    EXPECT_TRUE(openai_compat_bypasses_local_proxy("http://127.0.0.1:15901/v1", "openai_compat", 15900));
}

// A profile switch and back rewrites only what it changes: the user's keys keep their order,
// at the top and inside env.
TEST(ClaudeApply, ASwitchKeepsTheUsersKeyOrder) {
    ClaudeHome home;
    write_file(home / "settings.json", R"({"zeta":1,"permissions":{"deny":[],"allow":["Bash"]},"env":{"Z_VAR":"z","A_VAR":"a"},"alpha":true})");
    FakeChatProxy proxy;
    auto profile = key_profile("custom", "https://relay", "");
    auto keys = [](const nlohmann::ordered_json& o) {
        std::vector<std::string> out;
        for (const auto& [k, v] : o.items()) out.push_back(k);
        return out;
    };
    ASSERT_TRUE(apply_profile_to_claude_settings(&profile, proxy));
    auto on = core::parse_ordered_json(read_file(home / "settings.json"));
    EXPECT_EQ(keys(on), (std::vector<std::string>{"zeta", "permissions", "env", "alpha", "hasCompletedOnboarding"}));
    EXPECT_EQ(keys(on["env"]).at(0), "Z_VAR");
    EXPECT_EQ(keys(on["env"]).at(1), "A_VAR");
    EXPECT_EQ(keys(on["permissions"]), (std::vector<std::string>{"deny", "allow"}));
    ASSERT_TRUE(apply_profile_to_claude_settings(nullptr, proxy));
    auto off = core::parse_ordered_json(read_file(home / "settings.json"));
    EXPECT_EQ(keys(off).at(0), "zeta");
    EXPECT_EQ(keys(off["env"]), (std::vector<std::string>{"Z_VAR", "A_VAR"}));
}
