// The outbound proxy: its URL and the client's proxy made from it, the switches, the launch rule
// with its NO_PROXY addition, the commands' bodies and the proxy test through a real tinyproxy.
#include <gtest/gtest.h>

#include "api_config/fixture.h"
#include "core/json_utils.h"
#include "database/settings.h"
#include "proxies/network_proxy.h"
#include "proxies/proxy_env.h"
#include "proxies/proxy_test.h"
#include "core/child_process.h"
#include "support/connect_proxy.h"
#include "support/http_stub.h"
#include "support/tinyproxy.h"

namespace tarnlex::proxies {
namespace {

using database::SettingPairs;
using tarnlex::testing::HttpStub;
using tarnlex::testing::ScopedEnv;
using tarnlex::testing::StubRequest;
using tarnlex::testing::StubResponse;

SettingPairs proxy_settings(std::string host, std::string port, std::string user = "", std::string password = "") {
    return {{"network.proxyHost", std::move(host)},
            {"network.proxyPort", std::move(port)},
            {"network.proxyUsername", std::move(user)},
            {"network.proxyPassword", std::move(password)}};
}

TEST(ProxyUrl, DefaultsEncodingAndTheClientsProxy) {
    struct Case {
        SettingPairs settings;
        std::string url;
        std::string client_url, user, password;  // what build_proxy gives back
    };
    const std::vector<Case> cases = {
        {{}, "http://127.0.0.1:7890", "http://127.0.0.1:7890", "", ""},
        {proxy_settings("", "0"), "http://127.0.0.1:7890", "http://127.0.0.1:7890", "", ""},
        {proxy_settings("proxy.lan", "abc"), "http://proxy.lan:7890", "http://proxy.lan:7890", "", ""},
        {proxy_settings("proxy.lan", "70000"), "http://proxy.lan:7890", "http://proxy.lan:7890", "", ""},
        {proxy_settings("proxy.lan", ""), "http://proxy.lan:7890", "http://proxy.lan:7890", "", ""},
        {proxy_settings("proxy.lan", " 8080"), "http://proxy.lan:7890", "http://proxy.lan:7890", "", ""},
        {proxy_settings("proxy.lan", "8080", "me"), "http://me:@proxy.lan:8080", "http://proxy.lan:8080", "me", ""},
        // Without encoding "evil.example" would become the host the credentials go to.
        {proxy_settings("proxy.lan", "8080", "u@s:r", "p/#?@evil.example:1"),
         "http://u%40s%3Ar:p%2F%23%3F%40evil.example%3A1@proxy.lan:8080", "http://proxy.lan:8080", "u@s:r",
         "p/#?@evil.example:1"},
        {proxy_settings("::1", "3128"), "http://[::1]:3128", "http://[::1]:3128", "", ""},
    };
    for (const auto& c : cases) {
        const auto url = proxy_url(read_proxy_settings(c.settings));
        ASSERT_TRUE(url);
        EXPECT_EQ(*url, c.url);
        auto proxy = build_proxy(*url);
        ASSERT_TRUE(proxy) << proxy.error();
        EXPECT_EQ(proxy->url, c.client_url) << c.url;
        EXPECT_EQ(proxy->username, c.user) << c.url;
        EXPECT_EQ(proxy->password, c.password) << c.url;
    }
    EXPECT_FALSE(proxy_url(ProxySettings{"", 8080, "", ""}));
    EXPECT_FALSE(proxy_url(ProxySettings{"h", 0, "", ""}));
}

TEST(ProxyUrl, TheClientReadsEveryProxySchemeAndRefusesOthers) {
    const std::vector<std::pair<std::string, std::string>> accepted = {
        {"proxy.lan:8080", "http://proxy.lan:8080"},
        {"https://proxy.lan:8443", "https://proxy.lan:8443"},
        {"socks5://proxy.lan", "socks5://proxy.lan:1080"},
        {"socks5h://proxy.lan:9050", "socks5h://proxy.lan:9050"},
        {"socks4://proxy.lan", "socks4://proxy.lan:1080"},
        {"socks4a://proxy.lan", "socks4a://proxy.lan:1080"},
    };
    for (const auto& [url, expected] : accepted) {
        auto proxy = build_proxy(url);
        ASSERT_TRUE(proxy) << url << ": " << proxy.error();
        EXPECT_EQ(proxy->url, expected);
    }
    for (std::string url : {"ftp://proxy.lan:21", "http://", "http://user:secret@[bad/"}) {
        auto proxy = build_proxy(url);
        ASSERT_FALSE(proxy) << url;
        EXPECT_EQ(proxy.error().find("secret"), std::string::npos) << proxy.error();
    }
}

TEST(ProxySwitch, OnlyExactTrueTurnsItOn) {
    for (const auto& [value, on] : std::vector<std::pair<std::string, bool>>{
             {"true", true}, {"True", false}, {"1", false}, {" true", false}, {"true ", false}, {"", false}}) {
        SettingPairs settings = {{"network.proxy.codex", value}};
        EXPECT_EQ(proxy_enabled_for(settings, "codex"), on) << '"' << value << '"';
    }
    EXPECT_FALSE(proxy_enabled_for({}, "codex"));
}

TEST(ProxyEnvironment, LaunchRuleByProfileAndSwitch) {
    const SettingPairs off = {};
    const SettingPairs on = {{"network.proxy.codex", "true"}, {"network.proxy.gemini", "true"},
                             {"network.proxyNoProxy", "localhost,127.0.0.1"}};
    const ProfileProxyInfo direct{"https://api.example.com/v1", false};
    const ProfileProxyInfo proxied{"https://api.example.com/v1", true};
    struct Case {
        std::string tool;
        std::optional<ProfileProxyInfo> profile;
        const SettingPairs* settings;
        bool proxied;
        std::string no_proxy;  // "-" when NO_PROXY is not set
    };
    const std::vector<Case> cases = {
        {"codex", std::nullopt, &on, true, "localhost,127.0.0.1"},
        {"gemini", std::nullopt, &on, true, "localhost,127.0.0.1"},
        {"codex", std::nullopt, &off, false, "-"},
        {"gemini", proxied, &off, true, "-"},
        {"codex", proxied, &on, true, "localhost,127.0.0.1"},
        {"codex", direct, &on, true, "localhost,127.0.0.1,api.example.com"},
        {"codex", direct, &off, false, "-"},
        {"gemini", direct, &on, false, "-"},
    };
    for (const auto& c : cases) {
        const auto env = child_proxy_env(c.tool, c.profile, *c.settings);
        SCOPED_TRACE(c.tool + (c.profile ? (c.profile->use_proxy ? " proxied" : " direct") : " none"));
        if (!c.proxied) {
            EXPECT_TRUE(env.empty());
            continue;
        }
        for (auto name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"})
            EXPECT_EQ(env.at(name), "http://127.0.0.1:7890") << name;
        if (c.no_proxy == "-") {
            EXPECT_FALSE(env.contains("NO_PROXY"));
            EXPECT_FALSE(env.contains("no_proxy"));
        } else {
            EXPECT_EQ(env.at("NO_PROXY"), c.no_proxy);
            EXPECT_EQ(env.at("no_proxy"), c.no_proxy);
        }
    }
    // Without a NO_PROXY setting the host stands alone.
    const auto alone = child_proxy_env("codex", direct, {{"network.proxy.codex", "true"}});
    EXPECT_EQ(alone.at("NO_PROXY"), "api.example.com");
}

TEST(ProxyEnvironment, NoProxyAddsTheApiHostOnce) {
    struct Case {
        std::string existing;  // "-" when unset
        std::string base_url;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"-", "https://user:pw@API.example.com:8443/v1?x=1#f", "API.example.com"},
        {"-", "api.example.com/v1", "api.example.com"},
        {"localhost", "http://[::1]:8080/v1", "localhost,::1"},
        {"::1", "http://[::1]:8080/v1", "::1"},
        {"localhost, API.EXAMPLE.COM ,x", "https://api.example.com", "localhost, API.EXAMPLE.COM ,x"},
        {"a.com,,", "https://api.example.com", "a.com,api.example.com"},
        {"   ", "https://api.example.com", "api.example.com"},
        {"a.com", "", "a.com"},
    };
    for (const auto& c : cases) {
        ProxyEnv env = {{"HTTP_PROXY", "http://p:1"}};
        if (c.existing != "-") env["NO_PROXY"] = env["no_proxy"] = c.existing;
        add_no_proxy_host(env, c.base_url);
        EXPECT_EQ(env["NO_PROXY"], c.expected) << c.existing << " + " << c.base_url;
        EXPECT_EQ(env["no_proxy"], c.expected) << c.existing << " + " << c.base_url;
    }
    ProxyEnv empty;
    add_no_proxy_host(empty, "https://api.example.com");
    EXPECT_TRUE(empty.empty());
}

TEST(ProxyEnvironment, CommandsReadTheActiveProfileAndTheSettings) {
    api_config::testing::ProfileDb t;
    auto set = [&](const std::string& key, const std::string& value) {
        ASSERT_TRUE(database::set_setting(*t.db, t.db->main(), key, value));
    };
    set("network.proxyHost", "10.0.0.2");
    set("network.proxyPort", "3128");
    set("network.proxy.codex", "true");
    const std::string id = t.add("c", "local", "codex", "openai", "sk-x", "https://api.example.com/v1");
    t.exec("UPDATE api_profiles SET is_active = 1, use_proxy = 0 WHERE id = '" + id + "'");

    auto launch = tool_launch_proxy_env(*t.db, "codex");
    EXPECT_EQ(launch.at("HTTPS_PROXY"), "http://10.0.0.2:3128");
    EXPECT_EQ(launch.at("NO_PROXY"), "api.example.com");
    EXPECT_EQ(*proxy_env_for_tool(*t.db, "codex"), launch);

    // A Gemini profile without the proxy answers empty even with its switch on.
    const std::string gemini = t.add("g", "local", "gemini", "google", "k", "https://g.example.com");
    t.exec("UPDATE api_profiles SET is_active = 1 WHERE id = '" + gemini + "'");
    set("network.proxy.gemini", "true");
    EXPECT_TRUE(proxy_env_for_tool(*t.db, "gemini")->empty());
    EXPECT_TRUE(tool_launch_proxy_env(*t.db, "gemini").empty());

    auto found = official_login_proxy(*t.db, "claude-code");
    ASSERT_TRUE(found);
    const auto login = to_json(*found);
    EXPECT_EQ(core::dump_json(login).substr(0, 26), R"({"defaultEnabled":false,"p)");
    EXPECT_EQ(login["proxyEnv"]["ALL_PROXY"], "http://10.0.0.2:3128");
    EXPECT_EQ(login["hasProxyConfig"], true);
    EXPECT_EQ(to_json(*official_login_proxy(*t.db, "codex"))["defaultEnabled"], true);
}

TEST(ProxyEnvironment, AmbientVariablesCountWhenNotBlank) {
    std::vector<std::unique_ptr<ScopedEnv>> cleared;
    for (auto name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
        cleared.push_back(std::make_unique<ScopedEnv>(name, nullptr));
    EXPECT_FALSE(has_ambient_proxy_env());
    {
        ScopedEnv blank("HTTPS_PROXY", "   ");
        EXPECT_FALSE(has_ambient_proxy_env());
    }
    ScopedEnv set("all_proxy", "socks5://127.0.0.1:1080");
    EXPECT_TRUE(has_ambient_proxy_env());
}

// A child given the proxy variables reaches the configured proxy with the configured credentials,
// whatever characters they hold: curl reads the variable as any tool would.
TEST(ProxyEnvironment, AChildSendsItsCredentialsToTheConfiguredProxy) {
    tarnlex::testing::ConnectProxy proxy;
    const std::string port = proxy.url().substr(proxy.url().rfind(':') + 1);
    const std::string user = "u@s:r", password = "p/#?@evil.example:1";
    const auto env = proxy_env_vars(proxy_settings("127.0.0.1", port, user, password));
    auto cmd = core::hidden_command("curl");
    cmd.args = {"-s", "-o", "/dev/null", "--max-time", "20", "https://api.example.invalid/v1"};
    for (const auto& [name, value] : env) cmd.set_env(name, value);
    cmd.env_remove = {"NO_PROXY", "no_proxy"};
    auto run = core::run_hidden(cmd, std::chrono::seconds(30));
    if (!run) GTEST_SKIP() << "curl could not run: " << run.error().message;
    const auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "api.example.invalid:443");
    // base64("u@s:r:p/#?@evil.example:1")
    EXPECT_EQ(seen[0].authorization, "Basic dUBzOnI6cC8jP0BldmlsLmV4YW1wbGU6MQ==");
}

// test_proxy through a real tinyproxy asking for credentials; the four probe addresses are
// loopback stubs.
class ProxyTest : public ::testing::Test {
protected:
    // tinyproxy's configuration takes only word characters, '-' and '.' here; the encoding of
    // other characters is shown with curl below.
    static constexpr const char* kUser = "tester";
    static constexpr const char* kPassword = "s3cret.pass-word_1";
    tarnlex::testing::Tinyproxy tinyproxy{kUser, kPassword};

    SettingPairs settings(const HttpStub& stub) const {
        SettingPairs out = proxy_settings("127.0.0.1", std::to_string(tinyproxy.port()), kUser, kPassword);
        out.emplace_back("network.proxyTestExitIpUrl1", stub.base_url() + "/ip1");
        out.emplace_back("network.proxyTestExitIpUrl2", stub.base_url() + "/ip2");
        out.emplace_back("network.proxyTestConnectivityUrl1", stub.base_url() + "/c1/generate_204");
        out.emplace_back("network.proxyTestConnectivityUrl2", stub.base_url() + "/c2/generate_204");
        return out;
    }
};

TEST_F(ProxyTest, ExitAddressFallbackAndLastFailure) {
    if (!tinyproxy.skip_reason().empty()) GTEST_SKIP() << tinyproxy.skip_reason();
    std::map<std::string, StubResponse> answers;
    HttpStub stub([&](const StubRequest& r) {
        // Only requests the proxy forwarded reach the stub: tinyproxy strips its credentials.
        if (r.headers.contains("proxy-authorization")) return StubResponse{599, "leaked", {}};
        auto it = answers.find(r.target);
        return it == answers.end() ? StubResponse{500, "", {}} : it->second;
    });
    const auto s = settings(stub);

    // The service's text is serialised into the answer, never pasted into it.
    answers["/ip1"] = {200, " 203.0.113.7\"}\n", {}};
    EXPECT_EQ(test_proxy(s).value(), R"({"origin":"203.0.113.7\"}"})");

    answers = {{"/ip1", {404, "", {}}}, {"/ip2", {200, "  \n", {}}}, {"/c1/generate_204", {204, "", {}}}};
    EXPECT_EQ(test_proxy(s).value(), "代理连通（未获取到出口 IP）");

    answers = {{"/c2/generate_204", {503, "", {}}}};
    auto failed = test_proxy(s);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "INTERNAL");
    EXPECT_EQ(failed.error().message, "代理连接测试失败（已尝试 4 个稳定端点均不可达）：" + stub.base_url() +
                                          "/c2/generate_204 返回状态码 503 Service Unavailable");
    EXPECT_EQ(stub.requests().size(), 8u);

    // Wrong credentials: tinyproxy refuses (with 401), and the test says so.
    auto wrong = s;
    wrong[3].second = "other";
    auto refused = test_proxy(wrong);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.ends_with("/c2/generate_204 返回状态码 401 Unauthorized")) << refused.error().message;
    EXPECT_EQ(stub.requests().size(), 8u);
}

TEST(ProxyTestWithoutProxy, AnUnreachableProxyReportsTheTransportFailure) {
    HttpStub stub([](const StubRequest&) { return StubResponse{200, "198.51.100.1", {}}; });
    SettingPairs s = proxy_settings("127.0.0.1", "1");
    for (auto key : kExitIpUrlKeys) s.emplace_back(key, stub.base_url() + "/ip");
    for (auto key : kConnectivityUrlKeys) s.emplace_back(key, stub.base_url() + "/generate_204");
    auto failed = test_proxy(s);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message.starts_with("代理连接测试失败（已尝试 4 个稳定端点均不可达）：" + stub.base_url() +
                                                   "/generate_204 请求失败: "))
        << failed.error().message;
    EXPECT_TRUE(stub.requests().empty());
}

}  // namespace
}  // namespace tarnlex::proxies
