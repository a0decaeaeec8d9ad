// Key tests against a loopback stub (statuses, excerpts, time-outs, auth headers, probed URLs)
// and the request-free OAuth check of Claude logins.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "api_config/connection_test.h"
#include "api_config/fixture.h"
#include "core/json_utils.h"
#include "support/http_stub.h"

using namespace tarnlex;
using namespace tarnlex::api_config;
using namespace tarnlex::api_config::testing;
using tarnlex::testing::HttpStub;
using tarnlex::testing::StubRequest;
using tarnlex::testing::StubResponse;
using tarnlex::testing::write_file;

namespace {

// The fields are filled by position and are all strings, so a change to their order in
// KeyTestInput would still compile and mix up the values. The fifth stays empty, and "auto" leaves
// the choice of auth header to the code under test.
KeyTestInput key_input(std::string tool, std::string provider, std::string base, std::string auth = "auto") {
    return {std::move(tool), std::move(provider), "sk-key", std::move(base), "", std::move(auth)};
}

// Points all three vendor defaults at one base, so a test with an empty base URL still ends at the
// stub and not at a public service.
VendorEndpoints endpoints_at(const std::string& base) { return {base, base, base}; }

}  // namespace

TEST(KeyTest, StatusesMapToCodesAndCarryTheBodyExcerpt) {
    // The handler reads status and body by reference, so a test sets them before each call and the
    // same stub serves every case.
    int status = 200;
    std::string body;
    HttpStub stub([&](const StubRequest&) { return StubResponse{status, body, {}}; });
    struct Case {
        int status;
        bool ok;
        const char* code;
    };
    // 400 and 422 count as success for a key test: the server objected to the request, not to the
    // key. 302 is reported as it came, so the redirect is not followed.
    const std::vector<Case> cases = {{200, true, "success"},       {201, true, "success"},        {400, true, "bad_request_auth_ok"},
                                     {422, true, "bad_request_auth_ok"}, {401, false, "auth_failed"}, {403, false, "auth_failed"},
                                     {404, false, "not_found"},    {429, false, "rate_limited"},  {503, false, "server_error"},
                                     {418, false, "unexpected_status"}, {302, false, "unexpected_status"}};
    // The spaces around the text and the line break are trimmed from the reported excerpt.
    body = "  refused because of reasons \n";
    for (const auto& c : cases) {
        status = c.status;
        const TestResult r = test_api_key(key_input("claude-code", "anthropic", stub.base_url()), {});
        EXPECT_EQ(r.ok, c.ok) << c.status;
        EXPECT_EQ(r.message_code, c.code) << c.status;
        EXPECT_EQ(r.status_code, c.status);
        // Integer division sorts by class: 201 / 100 is 2, so the message is "ok" and the body is
        // ignored, while 302 / 100 is 3 and the excerpt is shown.
        EXPECT_EQ(r.message, c.status / 100 == 2 ? "ok" : "refused because of reasons")
            << c.status;
    }

    // 300 CJK characters (900 bytes): cut to 240 characters, not bytes.
    status = 401;
    body.clear();
    for (int i = 0; i < 300; ++i) body += "额";
    const TestResult r = test_api_key(key_input("claude-code", "anthropic", stub.base_url()), {});
    std::string want;
    // 240 of these characters take 720 bytes. A cut at 240 bytes would keep only 80 of them, and
    // other byte limits could split one in the middle.
    for (int i = 0; i < 240; ++i) want += "额";
    EXPECT_EQ(r.message, want + "…");
    // Exactly 240 characters still fit, so nothing is cut and no ellipsis is added.
    body = std::string(240, 'x');
    EXPECT_EQ(test_api_key(key_input("claude-code", "anthropic", stub.base_url()), {}).message, body);
}

// The lock, the condition and the flag are declared before the stub, so they outlive it and a
// handler still waiting can use them.
TEST(KeyTest, TimeOutAndTransportFailuresAreResults) {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    // The handler holds its answer back until the test releases it, so the time-out does not
    // depend on how fast the machine is.
    HttpStub stub([&](const StubRequest&) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return release; });
        return StubResponse{200, "", {}};
    });
    // Waits 150 ms in place of the default so that the test stays short.
    const TestResult late = test_api_key(key_input("opencode", "x", stub.base_url()), {}, std::chrono::milliseconds(150));
    {
        std::lock_guard lock(mu);
        // Has to happen before the stub is destroyed at the end of the test, or its handler would
        // wait forever. The flag is set under the lock so that the wake-up cannot be missed.
        release = true;
    }
    cv.notify_all();
    EXPECT_FALSE(late.ok);
    EXPECT_EQ(late.message_code, "timeout");
    EXPECT_EQ(late.message, "request timeout after 15s");
    // No answer arrived, so there is no status to report; the probed URL is still filled in.
    EXPECT_FALSE(late.status_code);
    EXPECT_EQ(late.probed_url, stub.base_url() + "/v1/models");
    // The bound lies below the 150 ms of the time-out to leave room for timer differences, while
    // still proving that the call waited.
    EXPECT_GE(late.latency_ms, 100u);

    // Refused connection: the Gemini key travels in the query, which no text may carry.
    KeyTestInput gemini = key_input("gemini", "google", "http://127.0.0.1:1");
    gemini.api_key = "AIza-SECRET";
    const TestResult refused = test_api_key(gemini, {});
    EXPECT_EQ(refused.message_code, "network_error");
    EXPECT_TRUE(refused.message.starts_with("connection failed: ")) << refused.message;
    // The text of a transport failure may quote the full URL, so the query with the key has to be
    // removed from it. probed_url is reported without the query for the same reason.
    EXPECT_EQ(refused.message.find("SECRET"), std::string::npos);
    EXPECT_EQ(refused.probed_url, "http://127.0.0.1:1/v1beta/models");
}

TEST(KeyTest, RequestsNothingWithoutKeyOrBase) {
    HttpStub stub([](const StubRequest&) { return StubResponse{200, "", {}}; });
    KeyTestInput blank = key_input("claude-code", "anthropic", stub.base_url());
    // Spaces and a tab only: the key is trimmed before the check, so this counts as empty.
    blank.api_key = "  \t ";
    // The vendor defaults lead to the stub too, so a request sent by mistake would show up in its
    // log.
    const TestResult no_key = test_api_key(blank, endpoints_at(stub.base_url()));
    EXPECT_EQ(no_key.message_code, "missing_key");
    EXPECT_EQ(no_key.message, "api_key is empty");
    EXPECT_EQ(no_key.latency_ms, 0u);
    EXPECT_EQ(no_key.probed_url, "");

    // These pairs have no vendor default to fall back on, so a blank base is an error even though
    // endpoints are passed in. The provider in mixed case has to be recognised like its lower-case
    // form.
    for (const auto& [tool, provider] : std::vector<std::pair<std::string, std::string>>{{"opencode", "x"}, {"claude-code", "OpenAI_Compat"}, {"gemini", "openai"}}) {
        const TestResult r = test_api_key(key_input(tool, provider, "  "), endpoints_at(stub.base_url()));
        EXPECT_EQ(r.message_code, "missing_base_url") << tool;
        EXPECT_EQ(r.message, "base_url is required for tool '" + tool + "'");
        EXPECT_FALSE(r.status_code);
    }
    // Checked once at the end, this covers the call without a key and the three without a base.
    EXPECT_TRUE(stub.requests().empty());
}

TEST(KeyTest, ProbedUrlsAndAuthHeadersFollowToolProviderAndKeyKind) {
    HttpStub stub([](const StubRequest&) { return StubResponse{200, "{}", {}}; });
    const std::string b = stub.base_url();
    // target is the path and query on the wire and probed is the URL shown to the user. They
    // differ for Gemini, where the key is in the query. An empty auth_header means that no auth
    // header may be sent.
    struct Case {
        KeyTestInput in;
        std::string target;    // as the stub saw it
        std::string probed;    // as reported
        std::string auth_header;
        std::string auth_value;
    };
    // With "auto" a plain base gets x-api-key and the /deepseek/anthropic one a Bearer token; an
    // explicit kind overrides that choice. A trailing slash is dropped, and a version already in
    // the base is not repeated: /v1 gives /v1/models, but /v2 is no such match and gives
    // /v2/v1/models. An empty base uses the vendor endpoint.
    const std::vector<Case> cases = {
        {key_input("claude-code", "anthropic", b + "/"), "/v1/messages", b + "/v1/messages", "x-api-key", "sk-key"},
        {key_input("claude-code", "anthropic", b + "/deepseek/anthropic"), "/deepseek/anthropic/v1/messages",
         b + "/deepseek/anthropic/v1/messages", "authorization", "Bearer sk-key"},
        {key_input("claude-code", "anthropic", b + "/deepseek", "api_key"), "/deepseek/v1/messages", b + "/deepseek/v1/messages",
         "x-api-key", "sk-key"},
        {key_input("claude-code", "anthropic", b, "auth_token"), "/v1/messages", b + "/v1/messages", "authorization", "Bearer sk-key"},
        {key_input("claude-code", "anthropic", ""), "/v1/messages", b + "/v1/messages", "x-api-key", "sk-key"},
        {key_input("claude-code", "openai_compat", b + "/v1"), "/v1/models", b + "/v1/models", "authorization", "Bearer sk-key"},
        {key_input("gemini", "", b), "/v1beta/models?key=sk-key", b + "/v1beta/models", "", ""},
        {key_input("gemini", "google", b + "/v1beta/"), "/v1beta/models?key=sk-key", b + "/v1beta/models", "", ""},
        {key_input("gemini", "relay", b + "/api"), "/api/v1/models", b + "/api/v1/models", "authorization", "Bearer sk-key"},
        {key_input("codex", "openai", ""), "/v1/models", b + "/v1/models", "authorization", "Bearer sk-key"},
        {key_input("opencode", "x", b + "/v2"), "/v2/v1/models", b + "/v2/v1/models", "authorization", "Bearer sk-key"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const TestResult r = test_api_key(c.in, endpoints_at(b));
        EXPECT_TRUE(r.ok) << i << " " << r.message;
        EXPECT_EQ(r.probed_url, c.probed) << i;
        // Each case sends one request, so the last one logged belongs to it. This is a copy that
        // can be changed, which the operator[] on its headers below requires.
        auto seen = stub.requests().back();
        EXPECT_EQ(seen.target, c.target) << i;
        if (c.auth_header.empty()) {
            EXPECT_FALSE(seen.headers.count("authorization") || seen.headers.count("x-api-key")) << i;
        } else {
            // The sum is 1 only if one header is sent and the other is not, so a key sent both
            // ways fails here.
            EXPECT_EQ(seen.headers.count("authorization") + seen.headers.count("x-api-key"), 1u) << i;
            EXPECT_EQ(seen.headers[c.auth_header], c.auth_value) << i;
        }
    }
    // The Anthropic probe asks for one token of the default model.
    test_api_key(key_input("claude-code", "anthropic", b), {});
    // The body is compared as text, so the order of its fields is fixed as well. One token keeps
    // the cost of a key test as low as it can be.
    auto messages = stub.requests().back();
    EXPECT_EQ(messages.method, "POST");
    EXPECT_EQ(messages.headers["anthropic-version"], "2023-06-01");
    EXPECT_EQ(messages.body, R"({"model":"claude-sonnet-4-5-20250929","max_tokens":1,"messages":[{"role":"user","content":"ping"}]})");
}

TEST(OAuthCheck, ClaudeCredentialsOfTheCurrentLoginAndOfAProfile) {
    ProfileDb t;
    ClaudeHome home;
    // Without an argument the check judges the login on disk; with an id, that profile's stored
    // login.
    auto check = [&](const std::optional<std::string>& profile = {}) { return test_oauth_credentials(*t.db, "claude-code", profile); };

    auto missing = check();
    // A missing login is a result with ok unset, not an error, so the caller can show it like any
    // other verdict.
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->message_code, "oauth_no_credentials");
    EXPECT_TRUE(missing->message.starts_with("read credentials failed: ")) << missing->message;

    struct Case {
        std::string credentials;
        bool ok;
        std::string code;
        std::string message;
    };
    // An expiry of 1000 is long past, while a login without an expiry is taken as valid. Of the
    // scopes only the strings are listed, so the 3 is skipped. A token made of spaces counts as
    // missing.
    const std::vector<Case> cases = {
        {R"({"claudeAiOauth":{"accessToken":"at","expiresAt":1000}})", false, "oauth_expired", "OAuth token expired at unix_ms=1000"},
        {R"({"claudeAiOauth":{"accessToken":"at"}})", true, "oauth_local_valid", "local credential valid"},
        {R"({"claudeAiOauth":{"accessToken":"at","expiresAt":99999999999999,"scopes":["user:inference",3,"user:profile"]}})", true,
         "oauth_local_valid", "local credential valid; scopes=[user:inference,user:profile]"},
        {R"({"other":{}})", false, "oauth_no_credentials", "credentials missing 'claudeAiOauth'"},
        {R"({"claudeAiOauth":{"accessToken":"  "}})", false, "oauth_no_credentials", "credentials missing 'claudeAiOauth.accessToken'"},
    };
    for (const auto& c : cases) {
        write_file(home / ".credentials.json", c.credentials);
        auto r = check();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->ok, c.ok) << c.credentials;
        EXPECT_EQ(r->message_code, c.code) << c.credentials;
        EXPECT_EQ(r->message, c.message);
        // No request is made, so the latency is 0 and both the status and the URL stay empty,
        // whatever the verdict.
        EXPECT_EQ(r->latency_ms, 0u);
        EXPECT_FALSE(r->status_code);
        EXPECT_EQ(r->probed_url, "");
    }

    // A profile is judged by its own stored login, not the file on disk.
    const std::string expired = add_oauth(t, "old", R"({"claudeAiOauth":{"accessToken":"at","expiresAt":5}})", "a@x.io");
    auto stored = check(expired);
    ASSERT_TRUE(stored);
    // The file on disk still holds the last case, a blank token, which would give
    // oauth_no_credentials. The code oauth_expired can only come from the profile's own expiry of
    // 5.
    EXPECT_EQ(stored->message_code, "oauth_expired");

    const std::string key_profile = t.add("key");
    // A profile that cannot be judged at all is an error, in contrast to the verdicts above.
    EXPECT_EQ(check("nope").error().display(), "OAuth profile 'nope' not found");
    EXPECT_EQ(check(key_profile).error().display(), "profile '" + key_profile + "' is not OAuth");
    // Written by SQL to reach the state of an OAuth profile without a payload, starting from the
    // key profile just refused for its type.
    t.exec("UPDATE api_profiles SET auth_type = 'oauth', oauth_payload = NULL WHERE id = '" + key_profile + "'");
    EXPECT_EQ(check(key_profile).error().display(), "OAuth profile '" + key_profile + "' has no payload");

    // An unsupported tool is again a result and not an error, so the call succeeds and the code
    // carries the reason.
    auto other = test_oauth_credentials(*t.db, "gemini", std::nullopt);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->message_code, "oauth_not_supported");
    EXPECT_EQ(other->message, "OAuth test not implemented for tool 'gemini'");
}
