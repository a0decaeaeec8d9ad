// The Kimi account request against a loopback stand-in: the fields read, the proxy route, the
// time-out, and which credential is asked about.
#include <future>

#include "core/json_utils.h"
#include "secrets/local_crypto.h"
#include "tool_config/kimi_code/account.h"
#include "tool_config/kimi_fixture.h"

namespace tarnlex::tool_config::kimi_code::test {
namespace {

using tarnlex::testing::HttpStub;
using tarnlex::testing::StubRequest;
using tarnlex::testing::StubResponse;
using KimiAccount = KimiTest;

TEST_F(KimiAccount, ReadsTheFieldsAndSendsTheTrimmedToken) {
    // The token has spaces around it and the base URL ends in two slashes. The stub answers just
    // the exact bearer text, and the target checked below has single slashes.
    auto info = fetch_account_info(" " + jwt_for("u-nick") + " ", service_.base_url() + "/coding/v1//", std::nullopt);
    ASSERT_TRUE(info && *info);
    // The phone number is lifted out of its nested object, the absent level becomes empty text,
    // and the nickname keeps its spaces.
    EXPECT_EQ(core::dump_json(to_json(**info)),
              R"({"userId":"u-nick","nickname":" Nick ","phone":"138","levelName":"","region":"cn"})");
    EXPECT_EQ(service_.requests().back().target, "/coding/v1/me");
    // A refusal, a body that is not JSON and a blank token all give none.
    EXPECT_FALSE(*fetch_account_info(jwt_for("u-other"), service_.base_url(), std::nullopt));
    EXPECT_FALSE(*fetch_account_info("  ", service_.base_url(), std::nullopt));
    // Here the status is 200, so the body alone decides that there is no account.
    HttpStub garbage([](const StubRequest&) { return StubResponse{200, "<html>", {}}; });
    EXPECT_FALSE(*fetch_account_info("t", garbage.base_url(), std::nullopt));
}

TEST_F(KimiAccount, GoesThroughTheProxyWhenTheKimiSwitchIsOn) {
    // The stub plays the proxy and answers by itself. It never connects to port 9, the address set
    // as the service.
    HttpStub proxy([](const StubRequest&) { return StubResponse{200, R"({"nickname":"Via"})", {}}; });
    set("network.proxy.kimi-code", "true");
    set("network.proxyHost", "127.0.0.1");
    set("network.proxyPort", std::to_string(proxy.port()));
    set(std::string(kApiBaseSetting), "http://127.0.0.1:9/coding/v1");
    log_in("u-any");
    auto info = account_info(db(), std::nullopt);
    ASSERT_TRUE(info && *info) << (info ? "none" : info.error());
    EXPECT_EQ((*info)->nickname, "Via");
    ASSERT_EQ(proxy.requests().size(), 1u);
    // A client sends a proxy the full URL in the request line, where a direct request has just the
    // path. This is what shows which route was taken.
    EXPECT_EQ(proxy.requests()[0].target, "http://127.0.0.1:9/coding/v1/me");
    EXPECT_EQ(proxy.requests()[0].headers.at("authorization"), "Bearer " + jwt_for("u-any"));
}

TEST_F(KimiAccount, ASilentServiceTimesOut) {
    // Holds the stub's answer back until the client has given up. The handler keeps its own copy
    // of the shared future.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    HttpStub silent([released](const StubRequest&) {
        released.wait();
        return StubResponse{200, "{}", {}};
    });
    // A time-out is a success holding nothing, like a refusal.
    auto info = fetch_account_info("t", silent.base_url(), std::nullopt, std::chrono::milliseconds(200));
    // Comes before the checks because a failed ASSERT returns at once, and the stub would then be
    // destroyed while its handler is still waiting.
    release.set_value();
    ASSERT_TRUE(info);
    EXPECT_FALSE(*info);
}

TEST_F(KimiAccount, PicksTheBlockKeyThenTheLoginThenTheProfile) {
    // The outer star opens the result, and the value inside it must be empty.
    EXPECT_EQ(*account_info(db(), std::nullopt), std::nullopt) << "no credential at all";
    log_in("u-nick");
    EXPECT_EQ((*account_info(db(), std::nullopt))->nickname, " Nick ");
    // The managed block's key wins over the login, with the block's base URL.
    tarnlex::testing::write_file(config(), "# >>> Tarnlex 托管区（Kimi 档案）—— 由 Tarnlex 自动生成，请勿手改 >>>\n"
                                           "[providers.\"tarnlex-kimi\"]\nbase_url = \"" + service_.base_url() +
                                               "/b\"\napi_key = \"sk-block\"\n# <<< Tarnlex 托管区结束 <<<\n");
    // The stub does not know "sk-block" and answers 404. The login for u-nick would have worked,
    // so getting none shows that a refused block key does not fall back to it.
    EXPECT_EQ(*account_info(db(), std::nullopt), std::nullopt);
    EXPECT_EQ(service_.requests().back().target, "/b/me");
    EXPECT_EQ(service_.requests().back().headers.at("authorization"), "Bearer sk-block");
    // A key profile with a blank key gives none without asking; a missing profile too.
    const auto blank = profiles_.add("k", "local", "kimi-code", "kimi", "", "", "");
    // Counted before the two calls, so an equal count afterwards shows that neither sent a
    // request.
    const auto count = service_.requests().size();
    EXPECT_EQ(*account_info(db(), blank), std::nullopt);
    EXPECT_EQ(*account_info(db(), std::string("missing")), std::nullopt);
    EXPECT_EQ(service_.requests().size(), count);
}

}  // namespace
}  // namespace tarnlex::tool_config::kimi_code::test
