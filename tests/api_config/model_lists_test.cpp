// Model lists against loopback stubs: the Claude OAuth list (statuses, refresher outcomes, the
// current-login rule, the proxy through CONNECT), the Anthropic-compatible chain, Gemini names.
#include <gtest/gtest.h>

#include "api_config/fixture.h"
#include "api_config/model_lists.h"
#include "database/settings.h"
#include "proxies/network_proxy.h"
#include "support/connect_proxy.h"
#include "support/http_stub.h"

using namespace tarnlex;
using namespace tarnlex::api_config;
using namespace tarnlex::api_config::testing;
using tarnlex::testing::ConnectProxy;
using tarnlex::testing::HttpStub;
using tarnlex::testing::StubRequest;
using tarnlex::testing::StubResponse;
using tarnlex::testing::write_file;

namespace {

class FakeQuota : public QuotaServices {
public:
    std::vector<QuotaAccount> enumerate_accounts(database::Database&, std::string_view) override { return {}; }
    RefreshOutcome refresh_claude_oauth_token(database::Database&, const ApiProfile&) override {
        ++calls;
        return outcome;
    }
    RefreshOutcome outcome;
    int calls = 0;
};

const std::string kModels = R"({"data":[{"id":"claude-opus-4-1"},{"type":"model"},{"id":"claude-haiku-4-5"}]})";

struct OAuthModels {
    ProfileDb t;
    ClaudeHome home;
    FakeQuota quota;
    Result<ModelIds> fetch(const HttpStub& stub, std::optional<std::string> profile = {}) {
        return fetch_claude_oauth_models(*t.db, profile, std::nullopt, quota, {stub.base_url(), "", ""});
    }
};

}  // namespace

TEST(ClaudeOAuthModels, StatusesOfTheModelsEndpoint) {
    OAuthModels m;
    int status = 200;
    std::string body = kModels;
    HttpStub stub([&](const StubRequest&) { return StubResponse{status, body, {}}; });

    EXPECT_EQ(m.fetch(stub).error().display(), "读不到当前登录的凭据，请先完成登录");
    // The current login is used as it is, even expired: the server judges it.
    write_file(m.home / ".credentials.json", credentials_text("cur-token", 1));
    auto listed = m.fetch(stub);
    ASSERT_TRUE(listed) << listed.error().display();
    EXPECT_EQ(*listed, (ModelIds{"claude-opus-4-1", "claude-haiku-4-5"}));
    const auto seen = stub.requests().back();
    EXPECT_EQ(seen.target, "/v1/models?limit=1000");
    EXPECT_EQ(seen.headers.at("authorization"), "Bearer cur-token");
    EXPECT_EQ(seen.headers.at("anthropic-beta"), "oauth-2025-04-20");
    EXPECT_EQ(seen.headers.at("anthropic-version"), "2023-06-01");

    const std::vector<std::tuple<int, std::string, std::string>> cases = {
        {401, "", "登录凭据无效或已过期（401），请重新登录该账号"},
        {403, "", "Anthropic 拒绝了请求（403）：多为出口 IP 风控，请在「网络」里开启 Claude Code 的代理，或在本档案打开「使用代理」后重试"},
        {429, "", "请求太频繁（429），稍后再试"},
        {201, kModels, "获取模型列表失败（HTTP 201）"},
        {200, R"({"data":[{"name":"x"}]})", "接口没有返回任何模型"},
        {200, R"({"models":[]})", "接口没有返回任何模型"},
    };
    for (const auto& [s, b, message] : cases) {
        status = s;
        body = b;
        EXPECT_EQ(m.fetch(stub).error().display(), message) << s << b;
    }
    body = "not json";
    status = 200;
    EXPECT_TRUE(m.fetch(stub).error().display().starts_with("模型列表不是合法 JSON: ")) << m.fetch(stub).error().display();

    // Behind a proxy the 403 names the proxy's exit; the stub itself plays the proxy here.
    status = 403;
    EXPECT_EQ(fetch_claude_oauth_models(*m.t.db, {}, http::Proxy{stub.base_url(), "", ""}, m.quota,
                                        {"http://127.0.0.2:9", "", ""})
                  .error().display(),
              "Anthropic 拒绝了请求（403）：当前代理的出口 IP 可能被风控，换个节点再试");
    EXPECT_EQ(stub.requests().back().target, "http://127.0.0.2:9/v1/models?limit=1000");
}

TEST(ClaudeOAuthModels, StoredProfilesGoThroughTheRefresherUnlessTheyAreTheCurrentLogin) {
    OAuthModels m;
    HttpStub stub([&](const StubRequest&) { return StubResponse{200, kModels, {}}; });
    const std::string other = add_oauth(m.t, "other", credentials_text("stored", 1), "b@x.io");

    using S = RefreshStatus;
    const std::vector<std::pair<RefreshOutcome, std::string>> outcomes = {
        {{S::Fresh, std::nullopt, ""}, "该档案没有保存 OAuth 凭据，请先完成登录"},
        {{S::NotStoredBack, std::nullopt, "disk full"}, "凭据已刷新但回写档案失败，已放弃本次获取以免丢账号: disk full"},
        {{S::Rejected, std::nullopt, "invalid_grant"}, "登录凭据已失效，需要重新登录: invalid_grant"},
        {{S::Transient, std::nullopt, "HTTP 503"}, "刷新暂时失败: HTTP 503"},
        {{S::Failed, std::nullopt, "boom"}, "刷新失败: boom"},
    };
    for (const auto& [outcome, message] : outcomes) {
        m.quota.outcome = outcome;
        EXPECT_EQ(m.fetch(stub, other).error().display(), message);
    }
    EXPECT_TRUE(stub.requests().empty());
    m.quota.outcome = {S::Fresh, credentials_text("renewed", 1), ""};
    ASSERT_TRUE(m.fetch(stub, other));
    EXPECT_EQ(stub.requests().back().headers.at("authorization"), "Bearer renewed");

    // The profile of the signed-in account uses the file on disk, and only with 120 s of life left.
    const int refresher_calls = m.quota.calls;
    const std::string mine = add_oauth(m.t, "mine", credentials_text("stored-mine", 1), "a@x.io");
    write_file(m.home / ".claude.json", R"({"oauthAccount":{"emailAddress":"a@x.io"}})");
    EXPECT_EQ(m.fetch(stub, mine).error().display(), "读不到当前登录账号的凭据文件");
    write_file(m.home / ".credentials.json", credentials_text("disk", now_ms() + 60'000));
    EXPECT_EQ(m.fetch(stub, mine).error().display(), "当前登录账号的凭据刚过期，Claude Code 下次使用时会自动续期，稍后再试");
    write_file(m.home / ".credentials.json", credentials_text("disk", now_ms() + 3'600'000));
    ASSERT_TRUE(m.fetch(stub, mine));
    EXPECT_EQ(stub.requests().back().headers.at("authorization"), "Bearer disk");
    EXPECT_EQ(m.quota.calls, refresher_calls);

    EXPECT_EQ(m.fetch(stub, "gone").error().display(), "档案不存在（可能已被删除）");
    const std::string key_profile = m.t.add("key");
    EXPECT_EQ(m.fetch(stub, key_profile).error().display(), "该档案没有保存 OAuth 凭据，请先完成登录");
}

TEST(ClaudeOAuthModels, ProxyIsReachedByConnectWithItsCredentialsApart) {
    OAuthModels m;
    ConnectProxy proxy;
    write_file(m.home / ".credentials.json", credentials_text("tok", 1));
    const std::string port = proxy.url().substr(proxy.url().rfind(':') + 1);
    // The proxy as the command builds it from the settings.
    const database::SettingPairs settings = {{"network.proxyHost", "127.0.0.1"},
                                             {"network.proxyPort", port},
                                             {"network.proxyUsername", "us@er/x#"},
                                             {"network.proxyPassword", "p@ss:w/o#rd"},
                                             {"network.proxy.claude-code", "true"}};
    const auto via = proxies::outbound_proxy(settings, "claude-code");
    ASSERT_TRUE(via);
    auto r = fetch_claude_oauth_models(*m.t.db, {}, via, m.quota, {"https://api.anthropic.invalid", "", ""});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with("请求模型列表失败: ")) << r.error().display();
    const auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "api.anthropic.invalid:443");
    // base64("us@er/x#:p@ss:w/o#rd")
    EXPECT_EQ(seen[0].authorization, "Basic dXNAZXIveCM6cEBzczp3L28jcmQ=");
}

TEST(ProviderModels, AnthropicCompatibleChainAndDerivedBases) {
    std::map<std::string, int> status_of;  // by path; 200 otherwise
    HttpStub stub([&](const StubRequest& r) {
        auto it = status_of.find(r.target);
        if (it != status_of.end()) return StubResponse{it->second, "no", {}};
        return StubResponse{200, R"({"data":[{"id":"m1"},{"x":1},{"id":"m2"}]})", {}};
    });
    const std::string b = stub.base_url();
    auto auth_of = [](const StubRequest& r) {
        return r.headers.count("x-api-key") ? "x-api-key " + r.headers.at("x-api-key") : r.headers.at("authorization");
    };

    status_of = {{"/anthropic/v1/models", 401}};
    auto chained = fetch_provider_models("claude-code", b + "/anthropic/", "k");
    ASSERT_TRUE(chained) << chained.error().display();
    EXPECT_EQ(*chained, (ModelIds{"m1", "m2"}));
    auto seen = stub.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].target, "/anthropic/v1/models");
    EXPECT_EQ(auth_of(seen[0]), "x-api-key k");
    EXPECT_EQ(seen[0].headers.at("anthropic-version"), "2023-06-01");
    EXPECT_EQ(seen[1].target, "/anthropic/v1/models");
    EXPECT_EQ(auth_of(seen[1]), "Bearer k");
    EXPECT_EQ(seen[2].target, "/v1/models");
    EXPECT_EQ(auth_of(seen[2]), "Bearer k");

    status_of = {{"/apps/anthropic/v1/models", 404}, {"/compatible-mode/v1/models", 403}};
    EXPECT_TRUE(fetch_provider_models("claude-code", b + "/apps/anthropic", "k")
                    .error().display()
                    .starts_with(b + "/compatible-mode/v1 拒绝了当前 API Key（HTTP 403），请核对 Base URL 与 API Key 是否配套"));
    status_of = {{"/x/coding/v1/models", 500}, {"/x/coding/v1/v1/models", 404}};
    EXPECT_EQ(fetch_provider_models("claude-code", b + "/x/coding", "k").error().display(),
              "该端点未提供模型清单接口（" + b + "/x/coding 与 " + b + "/x/coding/v1 均失败）");
    // A base that contains "anthropic" without a known suffix has no derived base: its failure is the answer.
    status_of = {{"/my-anthropic-relay/v1/models", 500}};
    auto before = stub.requests().size();
    EXPECT_EQ(fetch_provider_models("claude-code", b + "/my-anthropic-relay", "k").error().display(),
              b + "/my-anthropic-relay/v1/models 返回 HTTP 500: no");
    EXPECT_EQ(stub.requests().size(), before + 1);
    status_of.clear();

    // Neither "anthropic" nor a known suffix: one Bearer request.
    before = stub.requests().size();
    ASSERT_TRUE(fetch_provider_models("claude-code", b + "/relay/v1", "k"));
    seen = stub.requests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().target, "/relay/v1/models");
    EXPECT_EQ(auth_of(seen.back()), "Bearer k");

    // The other tools, a refusal with its excerpt, and an empty key sent as it is.
    status_of = {{"/v1/models", 401}};
    EXPECT_EQ(fetch_provider_models("opencode", b, "").error().display(), b + "/v1/models 返回 HTTP 401: no");
    EXPECT_EQ(stub.requests().back().headers.at("authorization"), "Bearer");
    for (const std::string tool : {"claude-code", "codex", "gemini", "antigravity"})
        EXPECT_EQ(fetch_provider_models(tool, " ", "k").error().display(), "base_url is required") << tool;
}

TEST(ProviderModels, GeminiNamesAndOpenAiShapes) {
    std::string body = R"({"models":[{"name":"models/gemini-2.5-pro"},{"displayName":"x"},{"name":"tuned"}]})";
    HttpStub stub([&](const StubRequest&) { return StubResponse{200, body, {}}; });
    const std::string b = stub.base_url();
    for (const auto& [base, target] : std::vector<std::pair<std::string, std::string>>{
             {b + "/v1beta/", "/v1beta/models?pageSize=1000"},
             {b, "/v1beta/models?pageSize=1000"},
             {b + "/v1", "/v1/models?pageSize=1000"}}) {
        auto listed = fetch_provider_models("gemini", base, "g-key");
        ASSERT_TRUE(listed) << listed.error().display();
        EXPECT_EQ(*listed, (ModelIds{"gemini-2.5-pro", "tuned"}));
        EXPECT_EQ(stub.requests().back().target, target);
        EXPECT_EQ(stub.requests().back().headers.at("x-goog-api-key"), "g-key");
    }
    body = R"({"data":[]})";
    EXPECT_EQ(fetch_provider_models("gemini", b, "k").error().display(), b + "/v1beta/models 响应缺少 models 数组");
    // An OpenAI-compatible answer of ids-less elements is an empty list, not an error.
    body = R"({"data":[{"object":"model"}]})";
    auto empty = fetch_provider_models("codex", b, "k");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    body = R"({"object":"list"})";
    EXPECT_EQ(fetch_provider_models("codex", b, "k").error().display(), b + "/v1/models 响应缺少 data 数组");
}
