// The relay's key never waits for a squatter: with a Chat Completions relay, Codex's auth.json
// carries only the Codex proxy's access key of the run, the start writes the run's key again and
// a clean exit points Codex at the relay itself. While the application is stopped, another user
// ("nobody") takes the proxy's port and receives what a Codex started then sends: never the
// relay's key.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include "api_config/fixture.h"
#include "api_config/profile_store.h"
#include "codex_config/applies.h"
#include "codex_config/codex_proxy.h"
#include "codex_config/document.h"
#include "codex_config/fixture.h"
#include "core/json_utils.h"
#include "http/client.h"
#include "proxies/codex/proxy.h"
#include "proxies/limits.h"
#include "support/http_stub.h"
#include "support/ports.h"
#include "support/squatter.h"

namespace tarnlex::codex_config {
namespace {

using nlohmann::json;
using tarnlex::testing::HttpStub;
using tarnlex::testing::StubRequest;
using tarnlex::testing::StubResponse;

constexpr std::string_view kRelayKey = "sk-relay-real-key-0123456789abcdef";

// One run's proxy, as the applies reach it; a new one is a new run of the application.
class RunProxy final : public CodexProxy {
public:
    explicit RunProxy(std::uint16_t port) : proxy_(static_cast<std::uint32_t>(port - proxies::limits::kCodexProxyBasePort)) {}
    Fallible<std::uint16_t> configure_and_start(const std::string& base_url, const std::string& api_key) override {
        return proxy_.configure_and_start(base_url, api_key);
    }
    std::uint16_t port() const override { return proxy_.port(); }
    std::string access_key() const override { return proxy_.access_key(); }
    void stop() { (void)proxy_.stop(); }

private:
    proxies::codex::CodexChatProxy proxy_;
};

// What Codex sends, from its files: the provider's base URL and, as requires_openai_auth asks,
// auth.json's key as a bearer token.
struct CodexFiles {
    std::string base_url, key;
};
CodexFiles codex_files(const testing::CodexHome& codex) {
    const auto config = *parse_config_text(codex.get("config.toml"));
    const auto provider = config["model_provider"].value_or(std::string());
    return {config["model_providers"][provider]["base_url"].value_or(std::string()),
            core::parse_json(codex.get("auth.json")).value("OPENAI_API_KEY", "")};
}
std::expected<http::Response, http::Error> codex_request(const CodexFiles& files, const std::string& key) {
    http::Request req;
    req.method = "POST";
    req.url = files.base_url + "/responses";
    req.headers = {{"Content-Type", "application/json"}};
    if (!key.empty()) req.headers.emplace_back("Authorization", "Bearer " + key);
    req.body = R"({"model":"gpt-5","stream":false,"input":"hi"})";
    req.timeout = std::chrono::seconds(10);
    return http::send(req);
}

struct Installed {
    explicit Installed(std::shared_ptr<CodexProxy> proxy) { install_codex_proxy(std::move(proxy)); }
    ~Installed() { install_codex_proxy(nullptr); }
};

TEST(CodexRelayKey, ASquatterOnTheProxysPortNeverReceivesTheRelaysKey) {
    if (::getuid() == 0 && !::getpwnam("nobody")) GTEST_SKIP() << "no user nobody";
    api_config::testing::ProfileDb t;
    testing::CodexHome codex;
    std::vector<std::string> upstream_auth;
    HttpStub relay([&](const StubRequest& r) {
        upstream_auth.push_back(r.headers.contains("authorization") ? r.headers.at("authorization") : "");
        return StubResponse{200, R"({"model":"gpt-5","choices":[{"message":{"content":"ok"}}],"usage":{"prompt_tokens":1,"completion_tokens":1}})",
                            {{"Content-Type", "application/json"}}};
    });
    const std::string relay_url = relay.base_url() + "/v1";
    // Ollama's endpoints are reached through the proxy, wherever they are.
    const auto id = t.add("relay", "local", "codex", "ollama", std::string(kRelayKey), relay_url, "gpt-5");
    t.exec("UPDATE api_profiles SET is_active = 1 WHERE id = '" + id + "'");
    const CodexApiConfig profile{relay_url, std::string(kRelayKey), "gpt-5", "ollama"};
    const std::uint16_t port = tarnlex::testing::free_loopback_port();
    const std::string proxy_url = "http://127.0.0.1:" + std::to_string(port) + "/v1";

    // The person switches to the profile: Codex goes through the proxy with this run's key.
    auto first = std::make_shared<RunProxy>(port);
    std::optional<Installed> installed(first);
    ASSERT_TRUE(apply_api_profile_to_config(profile));
    EXPECT_EQ(codex.get("auth.json").find(kRelayKey), std::string::npos) << "the relay's key is not in the file";
    auto files = codex_files(codex);
    EXPECT_EQ(files.base_url, proxy_url);
    EXPECT_EQ(files.key, first->access_key());
    auto answered = codex_request(files, files.key);
    ASSERT_TRUE(answered) << answered.error().message;
    EXPECT_EQ(answered->status, 200) << answered->body;
    ASSERT_EQ(upstream_auth, std::vector<std::string>{"Bearer " + std::string(kRelayKey)});
    // Another caller of this machine does not spend the key.
    for (const std::string other : {"", "sk-someone-else"}) {
        auto refused = codex_request(files, other);
        ASSERT_TRUE(refused) << refused.error().message;
        EXPECT_EQ(refused->status, 401) << other;
    }
    EXPECT_EQ(upstream_auth.size(), 1u);
    const auto backups = codex.names_starting("auth.json.bak.").size() + codex.names_starting("config.toml.bak.").size();

    // The next start: the files get that run's key, and the last run's key is spent no more.
    first->stop();
    auto second = std::make_shared<RunProxy>(port);
    installed.emplace(second);
    warm_codex_proxy(*t.db);
    files = codex_files(codex);
    EXPECT_EQ(files.base_url, proxy_url);
    EXPECT_EQ(files.key, second->access_key());
    EXPECT_NE(files.key, first->access_key());
    auto stale = codex_request(files, first->access_key());
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->status, 401);

    // Stopped without a clean exit: the file still names the port, which someone else now holds.
    second->stop();
    const std::string received = tarnlex::testing::what_a_squatter_receives(port, [&] { (void)codex_request(files, files.key); });
    EXPECT_NE(received.find("POST /v1/responses"), std::string::npos) << received;
    EXPECT_EQ(received.find(kRelayKey), std::string::npos) << received;

    // A clean exit writes the relay itself: nothing names the port any more. The next start
    // points Codex at the proxy again, with its own key.
    (void)second->configure_and_start(relay_url, std::string(kRelayKey));
    restore_direct_codex_config(*t.db);
    files = codex_files(codex);
    EXPECT_EQ(files.base_url, relay_url);
    EXPECT_EQ(files.key, kRelayKey);
    EXPECT_EQ(codex.get("config.toml").find(std::to_string(port)), std::string::npos);
    second->stop();
    auto third = std::make_shared<RunProxy>(port);
    installed.emplace(third);
    warm_codex_proxy(*t.db);
    files = codex_files(codex);
    EXPECT_EQ(files.base_url, proxy_url);
    EXPECT_EQ(files.key, third->access_key());
    EXPECT_EQ(codex.names_starting("auth.json.bak.").size() + codex.names_starting("config.toml.bak.").size(), backups)
        << "the start's and the exit's writes push none of the person's backups out";

    // A selection the person made since is theirs: neither the start nor the exit touches it.
    ASSERT_TRUE(apply_api_profile_to_config({"https://api.example.test/v1", "sk-their-own", "m", "custom"}));
    const std::string config_text = codex.get("config.toml"), auth_text = codex.get("auth.json");
    restore_direct_codex_config(*t.db);
    warm_codex_proxy(*t.db);
    EXPECT_EQ(codex.get("config.toml"), config_text);
    EXPECT_EQ(codex.get("auth.json"), auth_text);
    third->stop();
}

}  // namespace
}  // namespace tarnlex::codex_config
