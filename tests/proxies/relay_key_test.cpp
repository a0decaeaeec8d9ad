// The relay's key never waits for a squatter: Claude Code's settings.json carries only the chat
// proxy's access key of the run, and at exit points back at the relay itself. While the
// application is stopped, another user ("nobody") takes the proxy's port and receives what a
// Claude Code started then sends: never the relay's key.
#include <gtest/gtest.h>

#include <pwd.h>

#include "api_config/claude_apply.h"
#include "core/json_utils.h"
#include "http/client.h"
#include "proxies/anthropic_chat/proxy.h"
#include "support/http_stub.h"
#include "support/ports.h"
#include "support/squatter.h"
#include "support/temp_dir.h"

namespace tarnlex::proxies::anthropic_chat {
namespace {

using nlohmann::json;
using tarnlex::testing::HttpStub;
using tarnlex::testing::StubRequest;
using tarnlex::testing::StubResponse;

constexpr std::string_view kRelayKey = "sk-relay-real-key-0123456789abcdef";

// The proxy as the apply reaches it.
class ProxyService final : public api_config::ChatProxy {
public:
    explicit ProxyService(AnthropicChatProxy& proxy) : proxy_(proxy) {}
    Result<void> configure_and_start(const std::string& upstream, const std::string& model, const std::string& key) override {
        TRY(core::as_result(proxy_.configure_and_start(upstream, model, key)));
        return {};
    }
    void stop() override { (void)proxy_.stop(); }
    std::uint16_t port() const override { return proxy_.port(); }
    std::string access_key() const override { return proxy_.access_key(); }

private:
    AnthropicChatProxy& proxy_;
};

// What Claude Code sends, from its settings' variables.
std::expected<http::Response, http::Error> claude_code_request(const json& env) {
    http::Request req;
    req.method = "POST";
    req.url = env["ANTHROPIC_BASE_URL"].get<std::string>() + "/v1/messages";
    req.headers = {{"x-api-key", env["ANTHROPIC_API_KEY"].get<std::string>()}, {"anthropic-version", "2023-06-01"},
                   {"Content-Type", "application/json"}};
    req.body = R"({"model":"gpt-5","max_tokens":16,"messages":[{"role":"user","content":"hi"}]})";
    req.timeout = std::chrono::seconds(10);
    return http::send(req);
}


TEST(RelayKey, ASquatterOnTheProxysPortNeverReceivesTheRelaysKey) {
    if (::getuid() == 0 && !::getpwnam("nobody")) GTEST_SKIP() << "no user nobody";
    tarnlex::testing::TempDir home;
    tarnlex::testing::ScopedEnv home_env("HOME", home.path().c_str());
    tarnlex::testing::ScopedEnv config_env("CLAUDE_CONFIG_DIR", nullptr);
    std::string upstream_auth;
    HttpStub relay([&](const StubRequest& r) {
        for (const auto& [name, value] : r.headers)
            if (name == "authorization" || name == "Authorization") upstream_auth = value;
        return StubResponse{200, R"({"id":"c","choices":[{"finish_reason":"stop","message":{"role":"assistant","content":"ok"}}]})",
                            {{"Content-Type", "application/json"}}};
    });
    const std::uint16_t port = tarnlex::testing::free_loopback_port();
    AnthropicChatProxy proxy{static_cast<std::uint16_t>(port - 15900)};
    ProxyService service(proxy);
    api_config::ApiProfile profile;
    profile.name = "relay";
    profile.provider = "openai_compat";
    profile.api_key = std::string(kRelayKey);
    profile.base_url = relay.base_url() + "/v1";
    profile.model = "gpt-5";
    profile.tool_id = "claude-code";

    ASSERT_TRUE(api_config::apply_profile_to_claude_settings(&profile, service));
    const auto settings_path = home / ".claude/settings.json";
    const std::string settings_text = tarnlex::testing::read_file(settings_path);
    EXPECT_EQ(settings_text.find(kRelayKey), std::string::npos) << "the relay's key is not in the file";
    const json env = core::parse_json(settings_text)["env"];
    ASSERT_EQ(env["ANTHROPIC_BASE_URL"], "http://127.0.0.1:" + std::to_string(port));
    ASSERT_EQ(env["ANTHROPIC_API_KEY"], proxy.access_key());
    // While we run, Claude Code's request is answered and the relay gets its key from the proxy.
    auto answered = claude_code_request(env);
    ASSERT_TRUE(answered) << answered.error().message;
    EXPECT_EQ(answered->status, 200) << answered->body;
    EXPECT_EQ(upstream_auth, "Bearer " + std::string(kRelayKey));

    // Stopped without a clean exit: the file still names the port, which someone else now holds.
    (void)proxy.stop();
    const std::string received = tarnlex::testing::what_a_squatter_receives(port, [&] { (void)claude_code_request(env); });
    EXPECT_NE(received.find("POST /v1/messages"), std::string::npos) << received;
    EXPECT_EQ(received.find(kRelayKey), std::string::npos) << received;

    // A clean exit writes the direct settings: nothing names the port any more.
    ASSERT_TRUE(api_config::apply_profile_to_claude_settings(&profile, service, api_config::ProxyUse::Direct));
    const json direct = core::parse_json(tarnlex::testing::read_file(settings_path))["env"];
    EXPECT_EQ(direct["ANTHROPIC_BASE_URL"], relay.base_url() + "/v1");
    EXPECT_EQ(direct.dump().find(std::to_string(port)), std::string::npos);
}

}  // namespace
}  // namespace tarnlex::proxies::anthropic_chat
