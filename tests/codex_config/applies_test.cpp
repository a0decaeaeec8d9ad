// The provider selection in config.toml and the applies of API-key and OAuth profiles.
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <nlohmann/json.hpp>

#include "codex_config/applies.h"
#include "codex_config/codex_proxy.h"
#include "codex_config/document.h"
#include "codex_config/fixture.h"
#include "core/json_utils.h"

namespace tarnlex::codex_config {
namespace {

using testing::CodexHome;

// Records what an apply asked of the local proxy.
class FakeCodexProxy : public CodexProxy {
public:
    Fallible<std::uint16_t> configure_and_start(const std::string& base_url, const std::string& api_key) override {
        upstream = base_url;
        key = api_key;
        return port();
    }
    std::uint16_t port() const override { return 15703; }
    std::string access_key() const override { return "sk-tarnlex-run-key"; }
    std::string upstream, key;
};

struct ProxyInstalled {
    std::shared_ptr<FakeCodexProxy> proxy = std::make_shared<FakeCodexProxy>();
    ProxyInstalled() { install_codex_proxy(proxy); }
    ~ProxyInstalled() { install_codex_proxy(nullptr); }
};

toml::table config_of(const CodexHome& codex) { return *parse_config_text(codex.get("config.toml")); }

TEST(CodexProviderBlocks, ProviderIdsAndContextWindows) {
    for (auto [in, out] : std::vector<std::pair<const char*, const char*>>{
             {"", "custom"}, {"  ", "custom"}, {"OpenAI", "OpenAI-custom"}, {" openai ", "openai-custom"},
             {"LMStudio", "LMStudio-custom"}, {"deepseek", "deepseek"}})
        EXPECT_EQ(provider_id(in), out) << in;
    const std::vector<std::pair<const char*, std::optional<std::int64_t>>> windows = {
        {"claude-sonnet[1m]", 1048576}, {"x[200k]", 200000}, {"x[0k]", std::nullopt}, {"x[abc]", std::nullopt},
        {"GLM-5.3-Air", 1000000},       {"glm-5", 200000},   {"vendor/deepseek-r1-distill", 131072},
        {"gpt-5", std::nullopt},        {"", std::nullopt},  {"mimo-v2-flash", 256000}};
    for (const auto& [model, window] : windows) EXPECT_EQ(context_window(model), window) << model;
}

TEST(CodexProviderBlocks, ManagedEntriesAndTheProxyRule) {
    auto doc = *parse_config_text(R"(
[model_providers.a]
x_tarnlex_managed = true
[model_providers.b]
x_tarnlex_managed = "true"
[model_providers.c]
name = "c"
base_url = "u"
[model_providers.d]
name = "other"
)");
    const auto* providers = doc["model_providers"].as_table();
    EXPECT_EQ(find_managed_provider(*providers), "a");
    EXPECT_EQ(find_managed_provider(*providers, "a"), "c");
    EXPECT_EQ(find_managed_provider(*providers, "c"), std::nullopt);
    EXPECT_TRUE(remove_managed_providers(doc, {}));
    EXPECT_EQ(doc["model_providers"].as_table()->size(), 3u);  // only the true marker counts

    struct Case {
        const char* url;
        const char* provider;
        bool proxied;
    };
    for (const Case& c : std::vector<Case>{{"", "ollama", false},
                                           {"http://127.0.0.1:15700/v1", "ollama", false},
                                           {"http://LOCALHOST:15700", "", false},
                                           {"https://h/v1", "Ollama", true},
                                           {"http://box:11434/v1", "", true},
                                           {"https://api.kimi.com/coding/v1", "", true},
                                           {"https://api.siliconflow.cn/v1", "", true},
                                           {"https://api.deepseek.com", "", false}})
        EXPECT_EQ(classify_base_url(c.url, c.provider, 15700), c.proxied) << c.url;
}

TEST(CodexApply, ApiProfileWritesItsSelectionAndKeepsTheRest) {
    CodexHome codex;
    codex.put("config.toml", R"(# mine
approval_policy = "never"
model_context_window = 5
[model_providers.ollama]
base_url = "u"
[model_providers.old]
x_tarnlex_managed = true
[model_providers.users]
base_url = "keep"
[mcp_servers.s]
command = "n"
)");
    codex.put("auth.json", R"({"tokens": {}})");
    ASSERT_TRUE(apply_api_profile_to_config({"https://api.example.com/v1", "K", "deepseek-chat", ""}));
    auto doc = config_of(codex);
    EXPECT_EQ(doc["model_provider"].value<std::string>(), "custom");
    EXPECT_EQ(doc["model"].value<std::string>(), "deepseek-chat");
    EXPECT_EQ(doc["model_context_window"].value<std::int64_t>(), 131072);
    EXPECT_EQ(*doc["model_providers"]["custom"].as_table(), *parse_config_text(R"(
name = "custom"
wire_api = "responses"
base_url = "https://api.example.com/v1"
requires_openai_auth = true
x_tarnlex_managed = true)"));
    EXPECT_FALSE(doc["model_providers"]["ollama"]);
    EXPECT_FALSE(doc["model_providers"]["old"]);
    EXPECT_EQ(doc["model_providers"]["users"]["base_url"].value<std::string>(), "keep");
    EXPECT_EQ(doc["mcp_servers"]["s"]["command"].value<std::string>(), "n");
    EXPECT_EQ(doc["approval_policy"].value<std::string>(), "never");
    EXPECT_EQ(codex.get("auth.json"), "{\n  \"OPENAI_API_KEY\": \"K\"\n}");
    EXPECT_EQ(tarnlex::testing::mode_of(codex / "auth.json") & 0777, 0600u);
    EXPECT_EQ(codex.names_starting("auth.json.bak.").size(), 1u);
    EXPECT_EQ(codex.names_starting("config.toml.bak.").size(), 1u);

    // Provider b after a: only b stays managed; a blank key writes no requires_openai_auth; an
    // empty model keeps the model but drops the window.
    ASSERT_TRUE(apply_api_profile_to_config({"https://b/v1", "  ", "", "b"}));
    doc = config_of(codex);
    EXPECT_FALSE(doc["model_providers"]["custom"]);
    EXPECT_FALSE(doc["model_providers"]["b"]["requires_openai_auth"]);
    EXPECT_EQ(doc["model"].value<std::string>(), "deepseek-chat");
    EXPECT_FALSE(doc["model_context_window"]);
    EXPECT_EQ(core::parse_json_or_throw(codex.get("auth.json"))["OPENAI_API_KEY"], "  ");

    // No base URL: no provider, every managed entry gone, auth.json untouched for an empty key.
    ASSERT_TRUE(apply_api_profile_to_config({"", "", "gpt-5", "x"}));
    doc = config_of(codex);
    EXPECT_FALSE(doc["model_provider"]);
    EXPECT_FALSE(doc["model_providers"]["b"]);
    EXPECT_EQ(core::parse_json_or_throw(codex.get("auth.json"))["OPENAI_API_KEY"], "  ");
}

TEST(CodexApply, ProvidersOfAnotherShapeAreRefusedAndNothingIsWritten) {
    struct Case {
        std::string config;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"model_providers = \"x\"\n", "model_providers 格式错误"},
        {"[model_providers]\ncustom = 1\n", "model_providers section 格式错误"},
    };
    for (const auto& c : cases) {
        CodexHome codex;
        codex.put("config.toml", c.config);
        codex.put("auth.json", R"({"OPENAI_API_KEY": "old"})");
        const auto result = apply_api_profile_to_config({"https://h/v1", "new", "m", ""});
        ASSERT_FALSE(result) << c.config;
        EXPECT_EQ(result.error(), c.refusal);
        EXPECT_EQ(codex.get("config.toml"), c.config);
        EXPECT_EQ(codex.get("auth.json"), R"({"OPENAI_API_KEY": "old"})");
        // Without a base URL no provider entry is needed, so the same file takes the model.
        ASSERT_TRUE(apply_api_profile_to_config({"", "", "m", ""})) << c.config;
        EXPECT_EQ(config_of(codex)["model"].value<std::string>(), "m");
    }
}

TEST(CodexApply, ChatCompletionsEndpointsGoThroughTheProxy) {
    CodexHome codex;
    ProxyInstalled installed;
    ASSERT_TRUE(apply_api_profile_to_config({"http://box:11434/v1/", "", "qwen", "local"}));
    EXPECT_EQ(installed.proxy->upstream, "http://box:11434/v1/");
    EXPECT_EQ(config_of(codex)["model_providers"]["local"]["base_url"].value<std::string>(), "http://127.0.0.1:15703/v1");
    installed.proxy->upstream.clear();
    ASSERT_TRUE(apply_api_profile_to_config({"http://127.0.0.1:15703/v1", "", "qwen", "ollama"}));
    EXPECT_EQ(installed.proxy->upstream, "");
    EXPECT_EQ(config_of(codex)["model_providers"]["ollama-custom"]["base_url"].value<std::string>(),
              "http://127.0.0.1:15703/v1");
}

TEST(CodexApply, OAuthApplyRemovesManagedEntriesAndEveryApplyRefusesAnUnreadableConfig) {
    CodexHome codex;
    ASSERT_TRUE(apply_api_profile_to_config({"https://h/v1", "K", "glm-5", "z"}));
    ASSERT_TRUE(apply_oauth_profile("  {\"tokens\": {\"id_token\": \"x\"}}\n"));
    auto doc = config_of(codex);
    EXPECT_FALSE(doc["model_provider"]);
    EXPECT_FALSE(doc["model"]);
    EXPECT_FALSE(doc["model_context_window"]);
    EXPECT_FALSE(doc["model_providers"]);  // emptied, so deleted
    EXPECT_EQ(codex.get("auth.json"), "{\"tokens\": {\"id_token\": \"x\"}}");
    EXPECT_EQ(tarnlex::testing::mode_of(codex / "auth.json") & 0777, 0600u);
    EXPECT_TRUE(apply_oauth_profile("nope").error().starts_with("OAuth 凭证格式错误（不是合法 JSON）"));

    const std::string broken = "# hand edit\n[mcp_servers.mine\ncommand = 'x'\n";
    codex.put("config.toml", broken);
    const std::string auth = codex.get("auth.json");
    for (auto attempt : std::vector<std::function<Fallible<void>()>>{
             [] { return apply_api_profile_to_config({"https://h/v1", "K2", "m", ""}); },
             [] { return apply_oauth_profile("{}"); }, [] { return clear_local_selection(); },
             []() -> Fallible<void> {
                 TRY(get_codex_api_config());
                 return {};
             }}) {
        auto result = attempt();
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with("解析 config.toml 失败")) << result.error();
        EXPECT_EQ(codex.get("config.toml"), broken);
        EXPECT_EQ(codex.get("auth.json"), auth);
    }
}

TEST(CodexApply, SelectionReadsBackAndNoProfileResetsTheLogin) {
    CodexHome codex;
    EXPECT_EQ(*get_codex_api_config(), (CodexApiConfig{}));
    codex.put("config.toml", "model_provider = \"\"\nmodel = \"m\"\n[model_providers.custom]\nbase_url = \"u\"\n");
    codex.put("auth.json", R"({"OPENAI_API_KEY": 5, "openai": "o"})");
    EXPECT_EQ(*get_codex_api_config(), (CodexApiConfig{"u", "", "m", ""}));
    codex.put("auth.json", R"({"openai": "o"})");
    EXPECT_EQ(get_codex_api_config()->api_key, "o");
    codex.put("auth.json", "  \n");
    EXPECT_EQ(get_codex_api_config()->api_key, "");

    ASSERT_TRUE(apply_api_profile_to_config({"https://h/v1", "K", "m", "p"}));
    ASSERT_TRUE(clear_local_selection());
    EXPECT_EQ(codex.get("auth.json"), "{}");
    EXPECT_FALSE(config_of(codex)["model_providers"]["p"]);
    EXPECT_EQ(config_of(codex)["model_providers"]["custom"]["base_url"].value<std::string>(), "u");  // the user's
    EXPECT_FALSE(config_of(codex)["model"]);
}

}  // namespace
}  // namespace tarnlex::codex_config
