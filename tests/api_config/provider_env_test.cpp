// Provider environment variables: the tables, the active profile's variables per tool, and the
// three Anthropic variables of the application's environment.
#include <gtest/gtest.h>

#include "api_config/fixture.h"
#include "api_config/provider_env.h"
#include "core/child_env.h"
#include "core/child_process.h"

using namespace tarnlex;
using namespace tarnlex::api_config;
using namespace tarnlex::api_config::testing;
using namespace std::chrono_literals;

TEST(ProviderEnv, KeyAndBaseUrlTables) {
    struct Case {
        std::string provider, key_var, opencode_url_var;
    };
    const std::vector<Case> cases = {
        {"anthropic", "ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL"}, {"Google", "GOOGLE_API_KEY", "GOOGLE_BASE_URL"},
        {"gemini", "GOOGLE_API_KEY", "GOOGLE_GEMINI_BASE_URL"},   {"grok", "XAI_API_KEY", "GROK_BASE_URL"},
        {"my-relay", "OPENAI_API_KEY", "MY_RELAY_BASE_URL"},      {"Bedrock", "AWS_ACCESS_KEY_ID", "BEDROCK_BASE_URL"},
        {"ollama", "OLLAMA_HOST", "OLLAMA_BASE_URL"},             {"xai", "XAI_API_KEY", "XAI_BASE_URL"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(provider_key_env(c.provider), c.key_var) << c.provider;
        EXPECT_EQ(opencode_base_url_env(c.provider), c.opencode_url_var) << c.provider;
    }
    EXPECT_EQ(provider_base_url_env("  azure ", " https://az.example/ "), (EnvVars{{"AZURE_OPENAI_BASE_URL", "https://az.example/"}}));
    EXPECT_EQ(provider_base_url_env("amazon-bedrock", "https://b"), (EnvVars{{"AWS_ENDPOINT_URL_BEDROCK_RUNTIME", "https://b"}}));
    EXPECT_TRUE(provider_base_url_env("azure", "   ").empty());
    EXPECT_TRUE(provider_base_url_env("openai", "https://o").empty());
}

TEST(ProviderEnv, ActiveProfileVariablesPerTool) {
    ProfileDb t;
    struct Case {
        std::string tool, provider, key, base_url, model, key_auth;
        EnvVars expected;
    };
    const std::vector<Case> cases = {
        {"claude-code", "deepseek", "sk-1", "https://d", "", "auto", {{"ANTHROPIC_API_KEY", "sk-1"}, {"ANTHROPIC_BASE_URL", "https://d"}}},
        {"claude-code", "custom", "sk-1", "", "", "auth_token", {{"ANTHROPIC_AUTH_TOKEN", "sk-1"}}},
        {"claude-code", "custom", "", "https://u", "", "auto", {{"ANTHROPIC_BASE_URL", "https://u"}}},
        {"codex", "openai", "sk-2", "https://o", "", "auto", {{"OPENAI_API_KEY", "sk-2"}, {"OPENAI_BASE_URL", "https://o"}}},
        {"gemini", "google", "g-3", "https://g", "", "auto", {{"GEMINI_API_KEY", "g-3"}, {"GOOGLE_GEMINI_BASE_URL", "https://g"}}},
        {"opencode", "Google", "g-4", "https://g", "gem-2", "auto",
         {{"GOOGLE_API_KEY", "g-4"}, {"GOOGLE_BASE_URL", "https://g"}, {"__OPENCODE_PROFILE_MODEL__", "gem-2"}}},
        {"opencode", "my-gw", "k", "https://gw", "", "auto", {{"OPENAI_API_KEY", "k"}, {"MY_GW_BASE_URL", "https://gw"}}},
        {"pi", " azure ", "k", " https://az ", "", "auto", {{"AZURE_OPENAI_BASE_URL", "https://az"}}},
        {"grok", "xai", "k", "https://x", "m", "auto", {}},
        {"kimi-code", "moonshot", "k", "https://k", "m", "auto", {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string workspace = "remote:h" + std::to_string(n++);
        auto id = t.add("p", workspace, c.tool, c.provider, c.key, c.base_url, c.model);
        t.exec("UPDATE api_profiles SET key_auth_type = '" + c.key_auth + "' WHERE id = '" + id + "'");
        EXPECT_EQ(*workspace_active_env(*t.db, workspace, c.tool), EnvVars{}) << "inactive " << c.tool;
        ASSERT_TRUE(set_active_profile(*t.db, workspace, c.tool, id));
        EXPECT_EQ(*workspace_active_env(*t.db, workspace, c.tool), c.expected) << c.tool << " " << c.provider;
    }
    auto oauth = t.add("o", "local", "claude-code", "anthropic-oauth", "", "");
    t.exec("UPDATE api_profiles SET auth_type = 'oauth' WHERE id = '" + oauth + "'");
    ASSERT_TRUE(set_active_profile(*t.db, "local", "claude-code", oauth));
    EXPECT_EQ(*workspace_active_env(*t.db, "local", "claude-code"), EnvVars{});
}

TEST(ProviderEnv, ConflictsAndRemovalGoThroughTheChildEnvironment) {
    tarnlex::testing::ScopedEnv key("ANTHROPIC_API_KEY", "sk-from-shell");
    tarnlex::testing::ScopedEnv empty("ANTHROPIC_AUTH_TOKEN", "");
    tarnlex::testing::ScopedEnv url("ANTHROPIC_BASE_URL", "https://relay");
    tarnlex::testing::ScopedEnv other("OPENAI_API_KEY", "sk-openai");
    EXPECT_EQ(env_conflicts(), (EnvVars{{"ANTHROPIC_API_KEY", "sk-from-shell"}, {"ANTHROPIC_BASE_URL", "https://relay"}}));

    auto refused = remove_env_var("OPENAI_API_KEY");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "不允许移除环境变量: OPENAI_API_KEY");
    EXPECT_EQ(core::child_env_var("OPENAI_API_KEY"), "sk-openai");

    ASSERT_TRUE(remove_env_var("ANTHROPIC_API_KEY"));
    EXPECT_EQ(env_conflicts(), (EnvVars{{"ANTHROPIC_BASE_URL", "https://relay"}}));
    // The process environment is untouched; a child started now does not inherit the variable.
    EXPECT_STREQ(std::getenv("ANTHROPIC_API_KEY"), "sk-from-shell");
    auto out = core::run_hidden(core::hidden_command("env"), 10s);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_data.find("ANTHROPIC_API_KEY="), std::string::npos);
    EXPECT_NE(out->stdout_data.find("ANTHROPIC_BASE_URL=https://relay"), std::string::npos);
    EXPECT_NE(out->stdout_data.find("OPENAI_API_KEY=sk-openai"), std::string::npos);
}
