// The artifact and connector switches and the behaviour notice, against a real settings.json.
#include <fmt/format.h>

#include "claude_settings/danger_guard.h"
#include "claude_settings/fixture.h"
#include "claude_settings/policy.h"
#include "core/json_utils.h"

namespace tarnlex::claude_settings::test {
namespace {

using tarnlex::testing::ScopedEnv;

// Checks how the policy calls derive a switch's state from the environment and settings.json, what
// the setters leave in that file, and when the behaviour notice prompts. The fixture unsets both
// environment variables for each test, so values of the machine running it cannot decide a result;
// a test that needs a value puts its own ScopedEnv on top. Most tests write the file, make one
// call and compare both the returned policy and the file. The notice test also uses the database,
// where the dismissed version is kept, and the installed guard.
class PolicyTest : public ClaudeSettingsTest {
    ScopedEnv artifact_env_{"CLAUDE_CODE_DISABLE_ARTIFACT", nullptr};
    ScopedEnv gate_env_{"ENABLE_CLAUDEAI_MCP_SERVERS", nullptr};
};

TEST_F(PolicyTest, ArtifactEnvironmentValuesAndSettings) {
    struct Case {
        const char* env;  // null: unset
        json settings;
        bool enabled;
        const char* source;
    };
    const json user_off = {{"enableArtifact", false}};
    // The rows pin the order of decision: an environment value that counts, then enableArtifact
    // being false, then disableArtifact being true, then the default. With both keys true the
    // result is therefore legacyUserSettings. Blank, 0 and false in either case do not count as
    // environment values and leave the decision to the file.
    const Case cases[] = {
        {nullptr, json::object(), true, "default"},
        {" 0 ", user_off, false, "userSettings"},  // blank-padded 0: the file decides
        {"FALSE", json::object(), true, "default"},
        {"", user_off, false, "userSettings"},
        {"   ", json::object(), true, "default"},
        {"1", json::object(), false, "envVar"},
        {"yes", json::object(), false, "envVar"},
        {"true", json::object(), false, "envVar"},
        {nullptr, {{"enableArtifact", "false"}}, true, "default"},  // only the boolean counts
        {nullptr, {{"enableArtifact", 0}}, true, "default"},
        {nullptr, {{"disableArtifact", true}}, false, "legacyUserSettings"},
        {nullptr, {{"disableArtifact", true}, {"enableArtifact", true}}, false, "legacyUserSettings"},
        {nullptr, {{"disableArtifact", true}, {"enableArtifact", false}}, false, "userSettings"},
        {nullptr, json::array(), true, "default"},  // not an object: no members
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(core::dump_json(c.settings) + " env=" + (c.env ? c.env : "<unset>"));
        // Lives for one iteration, so a case's value does not leak into the next.
        ScopedEnv env("CLAUDE_CODE_DISABLE_ARTIFACT", c.env);
        write_settings(c.settings);
        auto policy = artifact_policy();
        ASSERT_TRUE(policy) << policy.error();
        EXPECT_EQ(policy->enabled, c.enabled);
        EXPECT_EQ(policy->source, c.source);
        // A switch fixed by the environment is reported as not writable, since editing the file
        // would not change it.
        EXPECT_EQ(policy->writable, std::string(c.source) != "envVar");
        EXPECT_EQ(policy->settings_path, settings_path().string());
    }
}

TEST_F(PolicyTest, EnvironmentDecidesEvenOverAnUnreadableFile) {
    write_settings_text("{not json");
    EXPECT_EQ(artifact_policy().error().rfind("解析 settings.json 失败: ", 0), 0u) << artifact_policy().error();
    ScopedEnv env("CLAUDE_CODE_DISABLE_ARTIFACT", "1");
    // The broken file is still in place, so success shows that the environment's answer does not
    // depend on parsing it.
    auto policy = artifact_policy();
    ASSERT_TRUE(policy);
    // Compares text, not parsed JSON, so the order of the members is pinned too. The doubled
    // braces are fmt's escape for single ones.
    EXPECT_EQ(core::dump_json(to_json(*policy)),
              fmt::format(R"({{"enabled":false,"source":"envVar","writable":false,"settingsPath":"{}"}})",
                          settings_path().string()));
}

TEST_F(PolicyTest, SettersChangeOnlyTheirKeys) {
    write_settings({{"disableArtifact", true}, {"enableArtifact", false}, {"model", "opus"}});
    // Allowing removes both keys instead of writing enableArtifact as true, which is why the
    // source becomes default.
    auto allowed = set_artifact_policy(true);
    ASSERT_TRUE(allowed) << allowed.error();
    EXPECT_EQ(read_settings(), json({{"model", "opus"}}));
    EXPECT_EQ(allowed->source, "default");

    write_settings({{"disableArtifact", true}});
    // Refusing swaps the legacy key for the current one, so the source is userSettings and not
    // legacyUserSettings.
    auto refused = set_artifact_policy(false);
    ASSERT_TRUE(refused);
    EXPECT_EQ(read_settings(), json({{"enableArtifact", false}}));
    EXPECT_EQ(refused->source, "userSettings");

    // The stored key has the opposite sense of the argument: false writes
    // disableClaudeAiConnectors as true, and true removes the key. enableArtifact from the step
    // before must survive both.
    auto off = set_connectors_policy(false);
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->enabled);
    EXPECT_EQ(off->source, "userSettings");
    EXPECT_EQ(read_settings(), json({{"enableArtifact", false}, {"disableClaudeAiConnectors", true}}));
    auto on = set_connectors_policy(true);
    ASSERT_TRUE(on);
    EXPECT_EQ(on->source, "default");
    EXPECT_EQ(read_settings(), json({{"enableArtifact", false}}));
}

TEST_F(PolicyTest, MissingFileIsCreatedAndNonObjectIsRefused) {
    // Even with no key to remove, the setter creates the file, holding an empty object. It is
    // deleted again so that the refusing call starts without one too.
    ASSERT_TRUE(set_artifact_policy(true));
    EXPECT_EQ(read_settings(), json::object());
    std::filesystem::remove(settings_path());
    ASSERT_TRUE(set_artifact_policy(false));
    EXPECT_EQ(read_settings(), json({{"enableArtifact", false}}));

    write_settings_text("[1, 2]");
    const std::string refusal = settings_path().string() + " 的顶层不是 JSON 对象，拒绝自动修改（请先手工检查该文件）";
    EXPECT_EQ(set_artifact_policy(true).error(), refusal);
    EXPECT_EQ(set_connectors_policy(false).error(), refusal);
    EXPECT_EQ(tarnlex::testing::read_file(settings_path()), "[1, 2]");
}

TEST_F(PolicyTest, ConnectorGateIsReportedWithAnyValue) {
    EXPECT_FALSE(connectors_policy()->env_gate_present);
    // An empty value still counts as present. The gate is only reported here; the connectors stay
    // enabled.
    ScopedEnv gate("ENABLE_CLAUDEAI_MCP_SERVERS", "");
    auto policy = connectors_policy();
    ASSERT_TRUE(policy);
    EXPECT_TRUE(policy->env_gate_present);
    EXPECT_TRUE(policy->enabled);
}

TEST_F(PolicyTest, NoticePromptsOnlyAtDefaultsAndUntilThisVersionIsDismissed) {
    EXPECT_TRUE(behavior_notice(&db()).should_prompt);
    EXPECT_EQ(behavior_notice(&db()).version, "1");
    // Dismissals compare for equality with the current version: neither the lower 0 nor the higher
    // 2 silences version 1.
    ASSERT_TRUE(dismiss_behavior_notice(db(), "0"));
    EXPECT_TRUE(behavior_notice(&db()).should_prompt);
    ASSERT_TRUE(dismiss_behavior_notice(db(), "2"));
    EXPECT_TRUE(behavior_notice(&db()).should_prompt);
    ASSERT_TRUE(dismiss_behavior_notice(db(), "1"));
    EXPECT_FALSE(behavior_notice(&db()).should_prompt);
    // Replaces the stored dismissal with one that does not match, so the notice would prompt
    // again. Without this the expectations below would hold whatever the switches did.
    ASSERT_TRUE(dismiss_behavior_notice(db(), "0"));

    // Any switch away from its default, or the guard, silences it.
    write_settings({{"enableArtifact", false}});
    EXPECT_FALSE(behavior_notice(&db()).should_prompt);
    write_settings({{"disableClaudeAiConnectors", true}});
    EXPECT_FALSE(behavior_notice(&db()).should_prompt);
    // Back to defaults, so that the guard alone can be what silences the notice.
    write_settings(json::object());
    ASSERT_TRUE(install_danger_guard());
    EXPECT_FALSE(behavior_notice(&db()).should_prompt);
    ASSERT_TRUE(uninstall_danger_guard());
    EXPECT_TRUE(behavior_notice(&db()).should_prompt);
    {
        ScopedEnv env("CLAUDE_CODE_DISABLE_ARTIFACT", "1");
        EXPECT_FALSE(behavior_notice(&db()).should_prompt);
    }
    write_settings_text("{broken");
    EXPECT_FALSE(behavior_notice(&db()).should_prompt);
}

}  // namespace
}  // namespace tarnlex::claude_settings::test
