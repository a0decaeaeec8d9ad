// The Claude proxy against loopback stubs of the Codex back end and the token endpoint: who may
// spend the login, what goes upstream, the answers and failures passed back, and the refresh of
// an expiring token (one at a time, written back exactly).
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "codex_config/codex_proxy.h"
#include "core/json_utils.h"
#include "core/strict_base64.h"
#include "http/client.h"
#include "proxies/claude/login.h"
#include "proxies/claude/proxy.h"
#include "support/http_stub.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "support/tool_home.h"

namespace tarnlex::proxies::claude {
namespace proxy_cases {

using nlohmann::json;
using tarnlex::testing::HttpStub;
using tarnlex::testing::StubRequest;
using tarnlex::testing::StubResponse;

// Tests the proxy end to end: a real client posts to a ClaudeCodexProxy on a loopback port, which
// reads auth.json from a temporary Codex home and calls an HttpStub standing in for the back end
// and, where a refresh is needed, one for the token endpoint. The helpers build the login file,
// the tokens in it and the event stream that the back end returns. A test has to create the home
// and write its login before posting, because the login is found through CODEX_HOME. Checks then
// compare the client's reply, the requests the stubs recorded and what is left in auth.json. The
// last test calls the expiry rule directly, with no server.
std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Only the payload varies; the header is a fixed string and the signature is the literal "sig", so
// these tokens serve code that reads claims without verifying them.
std::string jwt(const json& claims) {
    const std::string payload = claims.dump();
    return "eyJhbGciOiJub25lIn0." + core::base64::encode_url({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}) + ".sig";
}

// The "extra" and "other" members are there to be preserved: the refresh test compares the whole
// rewritten file with this text, so dropping an unrelated field fails it. The id token carries the
// account id that must reappear in the chatgpt-account-id header.
std::string auth_text(const std::string& access, const std::string& refresh = "r1") {
    const std::string id = jwt({{"email", "me@x.io"}, {"https://api.openai.com/auth", {{"chatgpt_account_id", "acc-1"}, {"chatgpt_plan_type", "plus"}}}});
    return json{{"OPENAI_API_KEY", nullptr},
                {"tokens", {{"access_token", access}, {"id_token", id}, {"refresh_token", refresh}, {"extra", 1}}},
                {"other", {{"kept", true}}}}
        .dump(2);
}

// Frames each payload as one data line closed by a blank line, with no "event:" line, so the event
// kind has to come from the "type" inside the JSON.
std::string sse(const std::vector<std::string>& payloads) {
    std::string out;
    for (const auto& p : payloads) out += "data: " + p + "\n\n";
    return out;
}

// A complete successful run. The text "Hello" appears both as a delta and in the final response,
// and the usage of 3 and 1 tokens is what the whole reply must report.
const std::string kAnswer = sse({R"({"type":"response.created","response":{}})",
                                  R"({"type":"response.output_item.added","output_index":0,"item":{"type":"message"}})",
                                  R"({"type":"response.output_text.delta","output_index":0,"delta":"Hello"})",
                                  R"({"type":"response.output_item.done","output_index":0})",
                                  R"({"type":"response.completed","response":{"output":[{"type":"message","content":[{"text":"Hello"}]}],"usage":{"input_tokens":3,"output_tokens":1}}})"});

// Codex's home in a fresh folder, with the Codex configuration's reading of it installed.
struct CodexHome {
    tarnlex::testing::TempDir dir;
    // Declared after dir because members are initialised in order and this one needs the folder's
    // path; the constructor body, which installs the login reader, runs once both exist.
    tarnlex::testing::ScopedToolHome env{"CODEX_HOME", dir.path().c_str()};
    CodexHome() { install_codex_login(codex_config::codex_login_files()); }
    std::filesystem::path auth() const { return dir / "auth.json"; }
};

// Port comes before proxy because the proxy is built from it.
struct ProxyOnFreePort {
    std::uint16_t port = tarnlex::testing::free_loopback_port();
    // The constructor takes an offset from 15800, not a port: 15900 is passed as 100. A free port
    // below 15800 gives a negative difference that the cast wraps to 16 bits, and start() checks
    // that the proxy still ends up on the chosen port.
    ClaudeCodexProxy proxy{static_cast<std::uint16_t>(port - 15800)};

    // The spaces around the model and the slash after the back end's URL are deliberate: later
    // checks expect the model "gpt-x" and a target with a single leading slash. A failed ASSERT
    // here leaves only this helper, so the calling test carries on.
    void start(const std::string& backend, const std::string& auth) {
        ASSERT_EQ(proxy.start({" gpt-x ", std::nullopt, backend + "/", auth, "key-1"}).value(), port);
    }
    // Headers passed in replace the default key instead of adding to it, which lets a test send no
    // key at all. A transport failure is recorded as a test failure and yields an empty response,
    // so callers can go on reading fields.
    http::Response post(const std::string& body, http::Headers headers = {{"x-api-key", "key-1"}}, const char* path = "/v1/messages") const {
        http::Request req;
        req.method = "POST";
        req.url = "http://127.0.0.1:" + std::to_string(port) + path;
        req.body = body;
        req.headers = std::move(headers);
        req.headers.emplace_back("Content-Type", "application/json");
        auto res = http::send(req);
        EXPECT_TRUE(res) << res.error().message;
        return res ? *res : http::Response{};
    }
};

// A body of another shape comes back behind a "<not an error>" mark, so the caller's comparison
// fails and shows what was received.
std::string error_message(const http::Response& res) {
    const json body = core::parse_json(res.body);
    EXPECT_EQ(body.is_object() ? body.value("type", "") : "", "error") << res.body;
    return body.is_object() && body["error"].is_object() ? body["error"].value("message", "") : "<not an error> " + res.body;
}

TEST(ClaudeProxy, OnlyTheKeyHolderSpendsTheLogin) {
    CodexHome home;
    tarnlex::testing::write_file(home.auth(), auth_text(jwt({{"exp", now_seconds() + 3600}})));
    HttpStub backend([](const StubRequest&) { return StubResponse{200, kAnswer, {{"Content-Type", "text/event-stream"}}}; });
    ProxyOnFreePort p;
    p.start(backend.base_url(), backend.base_url());
    // No key, a different key, the right key cut short and the right key with one more character:
    // the last two would pass a check that compared only a prefix.
    const http::Headers refused[] = {{}, {{"x-api-key", "key-2"}}, {{"Authorization", "Bearer key-"}}, {{"x-api-key", "key-1x"}}};
    for (const auto& headers : refused) {
        EXPECT_EQ(p.post("{}", headers).status, 401);
        EXPECT_EQ(p.post("{}", headers, "/v1/messages/count_tokens").status, 401);
    }
    // Has to be checked before the accepted requests below, which do reach the back end.
    EXPECT_TRUE(backend.requests().empty());
    // Eight characters of text count as 2 tokens.
    EXPECT_EQ(p.post(R"({"messages":[{"role":"user","content":"12345678"}]})", {{"Authorization", "Bearer key-1"}}, "/v1/messages/count_tokens").body,
              R"({"input_tokens":2})");
    // The scheme is written in lower case here, so its name must be matched without regard to
    // case.
    EXPECT_EQ(p.post(R"({"messages":[]})", {{"Authorization", "bearer key-1"}}).status, 200);
}

TEST(ClaudeProxy, AnswersStreamedAndWholeOnTheCodexLogin) {
    CodexHome home;
    const std::string access = jwt({{"exp", now_seconds() + 3600}});
    tarnlex::testing::write_file(home.auth(), auth_text(access));
    HttpStub backend([](const StubRequest&) { return StubResponse{200, kAnswer, {{"Content-Type", "text/event-stream"}}}; });
    ProxyOnFreePort p;
    // Before start the status already gives the port, together with the default model; the
    // configured model shows only once the proxy has been started.
    EXPECT_EQ(to_json(p.proxy.status()).dump(), R"({"running":false,"port":)" + std::to_string(p.port) + R"(,"model":"gpt-5.6-terra"})");
    p.start(backend.base_url(), backend.base_url());
    EXPECT_EQ(to_json(p.proxy.status()).dump(), R"({"running":true,"port":)" + std::to_string(p.port) + R"(,"model":"gpt-x"})");

    const auto live = p.post(R"({"model":"claude-opus","stream":true,"messages":[{"role":"user","content":"hi"}]})");
    ASSERT_EQ(live.status, 200) << live.body;
    EXPECT_EQ(live.content_type, "text/event-stream");
    // The client asked for "claude-opus", but the reply names the model that actually answered.
    EXPECT_NE(live.body.find("\"model\":\"gpt-x\""), std::string::npos);
    EXPECT_NE(live.body.find("\"text\":\"Hello\""), std::string::npos);
    EXPECT_TRUE(live.body.ends_with("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n")) << live.body;

    // Without "stream" the answer is one message, as with "stream": false.
    const auto whole = p.post(R"({"model":"claude-opus","messages":[{"role":"user","content":"hi"}]})");
    ASSERT_EQ(whole.status, 200) << whole.body;
    EXPECT_EQ(whole.content_type, "application/json");
    const json reply = core::parse_json(whole.body);
    EXPECT_EQ(reply["model"], "gpt-x");
    EXPECT_EQ(reply["content"], json::parse(R"([{"type":"text","text":"Hello"}])"));
    EXPECT_EQ(reply["usage"], json::parse(R"({"input_tokens":3,"output_tokens":1,"cache_read_input_tokens":0})"));
    EXPECT_EQ(reply["id"].get<std::string>().size(), 36u);

    // One upstream request for each of the two posts, in order. Both must ask for a stream, even
    // the one whose client wanted a whole message, so the proxy itself gathers that answer.
    const auto seen = backend.requests();
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& r : seen) {
        EXPECT_EQ(r.target, "/backend-api/codex/responses");
        EXPECT_EQ(r.headers.at("authorization"), "Bearer " + access);
        EXPECT_EQ(r.headers.at("chatgpt-account-id"), "acc-1");
        EXPECT_EQ(r.headers.at("originator"), "codex_cli_rs");
        EXPECT_EQ(r.headers.at("openai-beta"), "responses=experimental");
        EXPECT_EQ(r.headers.at("accept"), "text/event-stream");
        EXPECT_EQ(r.headers.at("session_id").size(), 36u);
        // The client's key guards the proxy only and must not travel upstream.
        EXPECT_EQ(r.headers.count("x-api-key"), 0u);
        const json body = core::parse_json(r.body);
        EXPECT_EQ(body["model"], "gpt-x");
        EXPECT_EQ(body["stream"], true);
    }
    EXPECT_NE(seen[0].headers.at("session_id"), seen[1].headers.at("session_id"));
}

TEST(ClaudeProxy, LoginAndUpstreamFailures) {
    CodexHome home;
    int status = 200;
    std::string answer = kAnswer;
    // Captures status and answer by reference, so the loop below can change the stub's reply. The
    // assignments fall between posts, and each post waits for its response.
    HttpStub backend([&](const StubRequest&) { return StubResponse{status, answer, {{"Content-Type", "text/event-stream"}}}; });
    HttpStub token([](const StubRequest&) { return StubResponse{400, "bad grant", {}}; });
    ProxyOnFreePort p;
    p.start(backend.base_url(), token.base_url());
    const std::string valid = auth_text(jwt({{"exp", now_seconds() + 3600}}));
    struct Case {
        const char* what;
        std::optional<std::string> auth;  // none: no auth.json
        int status_upstream;
        std::string answer;
        bool stream;
        int status;
        std::string message;  // a prefix of the error message
    };
    // Has a delta but no terminal event, as when the connection drops halfway through an answer.
    const std::string cut = sse({R"({"type":"response.created","response":{}})", R"({"type":"response.output_text.delta","output_index":0,"delta":"par"})"});
    const std::string failed = sse({R"({"type":"response.failed","response":{"error":{"message":"quota"}}})"});
    // In the 429 case a body of 900 characters is quoted as its first 800 plus an ellipsis, which
    // bounds the length of an error message.
    const Case cases[] = {
        {"no auth.json", std::nullopt, 200, kAnswer, false, 401, "Codex 未登录（~/.codex/auth.json 为空），无法复用登录"},
        {"a blank auth.json", " \n", 200, kAnswer, false, 401, "Codex 未登录"},
        {"an auth.json that is not JSON", "{oops", 200, kAnswer, false, 401, "[json.exception.parse_error"},
        {"no tokens: the refresh with the empty token fails, then 401", "{}", 200, kAnswer, false, 401,
         "auth.json 缺 access_token（当前不是 ChatGPT OAuth 登录？）"},
        {"429 passed on", valid, 429, std::string(900, 'x'), false, 429, "ChatGPT 后端返回 429: " + std::string(800, 'x') + "…"},
        {"503 passed on", valid, 503, "busy", false, 503, "ChatGPT 后端返回 503: busy"},
        {"no final response", valid, 200, sse({"[DONE]"}), false, 502, "未能从 ChatGPT 后端响应中解析出结果"},
        {"a failed final response", valid, 200, failed, false, 502, "ChatGPT 后端返回失败: quota"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the previous case's login, so a case without one really finds no file; removing a
        // file that is absent is not an error.
        std::filesystem::remove(home.auth());
        if (c.auth) tarnlex::testing::write_file(home.auth(), *c.auth);
        status = c.status_upstream;
        answer = c.answer;
        const auto res = p.post(c.stream ? R"({"stream":true,"messages":[]})" : R"({"messages":[]})");
        EXPECT_EQ(res.status, c.status) << res.body;
        EXPECT_TRUE(error_message(res).starts_with(c.message)) << error_message(res);
    }
    // Of all the cases only "{}" gets as far as a refresh: the three before it fail on the file
    // itself, and the later ones hold a token valid for an hour.
    ASSERT_EQ(token.requests().size(), 1u);
    EXPECT_EQ(core::parse_json(token.requests()[0].body)["refresh_token"], "");

    // A stream that fails, or ends before its terminal event, ends with one error event.
    tarnlex::testing::write_file(home.auth(), valid);
    status = 200;
    for (const auto& [body, message] : {std::pair{cut, std::string("上游流在完成前结束")}, std::pair{failed, std::string("ChatGPT 后端返回失败: quota")}}) {
        answer = body;
        const auto res = p.post(R"({"stream":true,"messages":[]})");
        // The failure arrives inside the event stream, so the status stays 200 and the client
        // learns of it only from the last event.
        EXPECT_EQ(res.status, 200);
        EXPECT_TRUE(res.body.ends_with("event: error\ndata: " + core::dump_json(json{{"type", "error"}, {"error", {{"type", "api_error"}, {"message", message}}}}, -1) + "\n\n"))
            << res.body;
        // With a message_stop, a client could take the partial text for a finished answer.
        EXPECT_EQ(res.body.find("message_stop"), std::string::npos);
    }
    EXPECT_EQ(p.post("not json").status, 400);
}

TEST(ClaudeProxy, OneRefreshUnderConcurrentRequestsWrittenBackExactly) {
    CodexHome home;
    // With 100 seconds left the token is still valid but counts as expiring, so the first request
    // has to refresh it.
    const std::string old_access = jwt({{"exp", now_seconds() + 100}});
    const std::string new_access = jwt({{"exp", now_seconds() + 3600}});
    tarnlex::testing::write_file(home.auth(), auth_text(old_access));
    // Starts wider than owner-only, so the 0600 found at the end must come from the write-back.
    std::filesystem::permissions(home.auth(), std::filesystem::perms(0644));
    HttpStub backend([](const StubRequest&) { return StubResponse{200, kAnswer, {{"Content-Type", "text/event-stream"}}}; });
    // The new token lasts an hour, so a caller that reads the login after the refresh has no
    // reason to start another.
    HttpStub token([&](const StubRequest&) { return StubResponse{200, json{{"access_token", new_access}, {"refresh_token", "r2"}}.dump(), {}}; });
    ProxyOnFreePort p;
    p.start(backend.base_url(), token.base_url());

    std::vector<std::thread> callers;
    std::mutex mu;
    std::vector<int> statuses;
    for (int i = 0; i < 8; ++i)
        callers.emplace_back([&] {
            const int s = p.post(R"({"stream":false,"messages":[]})").status;
            // Guards only the shared vector; the post runs before the lock is taken, so the eight
            // requests can overlap.
            std::lock_guard lock(mu);
            statuses.push_back(s);
        });
    for (auto& t : callers) t.join();
    EXPECT_EQ(statuses, std::vector<int>(8, 200));

    const auto refreshes = token.requests();
    // Eight callers met the same expiring token, yet the endpoint saw one request. A second one
    // would send "r1" again after it had been replaced by "r2".
    ASSERT_EQ(refreshes.size(), 1u);
    EXPECT_EQ(refreshes[0].target, "/oauth/token");
    EXPECT_EQ(core::parse_json(refreshes[0].body),
              json::parse(R"({"client_id":"app_Qv7TnLw2RgBx9Hc4MdKp1Zsy","grant_type":"refresh_token","refresh_token":"r1","scope":"openid profile email"})"));
    // None of the callers may go upstream with the old token, including those that did not do the
    // refresh themselves.
    for (const auto& r : backend.requests()) EXPECT_EQ(r.headers.at("authorization"), "Bearer " + new_access);

    json written = core::parse_json(tarnlex::testing::read_file(home.auth()));
    // The token reply has no id_token, so the old one must stay while the access and refresh
    // tokens change. last_refresh is checked by its form and then erased, since its value depends
    // on the clock.
    json expected = core::parse_json(auth_text(new_access, "r2"));
    ASSERT_TRUE(written.contains("last_refresh"));
    EXPECT_TRUE(written["last_refresh"].get<std::string>().ends_with("Z"));
    written.erase("last_refresh");
    EXPECT_EQ(written, expected);
    EXPECT_EQ(tarnlex::testing::mode_of(home.auth()), 0600u);
}

// A refused refresh is not reported to the client: the expired token goes upstream and the back
// end decides. The file must stay as it was, without even a last_refresh.
TEST(ClaudeProxy, AFailedRefreshStillSendsTheOldToken) {
    CodexHome home;
    const std::string old_access = jwt({{"exp", now_seconds() - 10}});
    tarnlex::testing::write_file(home.auth(), auth_text(old_access));
    HttpStub backend([](const StubRequest&) { return StubResponse{200, kAnswer, {{"Content-Type", "text/event-stream"}}}; });
    HttpStub token([](const StubRequest&) { return StubResponse{400, "invalid_grant", {}}; });
    ProxyOnFreePort p;
    p.start(backend.base_url(), token.base_url());
    EXPECT_EQ(p.post(R"({"stream":false,"messages":[]})").status, 200);
    ASSERT_EQ(backend.requests().size(), 1u);
    EXPECT_EQ(backend.requests()[0].headers.at("authorization"), "Bearer " + old_access);
    EXPECT_EQ(core::parse_json(tarnlex::testing::read_file(home.auth())), core::parse_json(auth_text(old_access)));
}

// The refreshed token serves this request, but with no "tokens" object in the file it is not
// stored there; last_refresh is the only addition.
TEST(ClaudeProxy, ARefreshOfAFileWithoutTokensAddsNone) {
    CodexHome home;
    tarnlex::testing::write_file(home.auth(), R"({"OPENAI_API_KEY":"sk-k"})");
    HttpStub backend([](const StubRequest&) { return StubResponse{200, kAnswer, {{"Content-Type", "text/event-stream"}}}; });
    HttpStub token([](const StubRequest&) { return StubResponse{200, R"({"access_token":"fresh"})", {}}; });
    ProxyOnFreePort p;
    p.start(backend.base_url(), token.base_url());
    EXPECT_EQ(p.post(R"({"stream":false,"messages":[]})").status, 200);
    ASSERT_EQ(backend.requests().size(), 1u);
    EXPECT_EQ(backend.requests()[0].headers.at("authorization"), "Bearer fresh");
    json written = core::parse_json(tarnlex::testing::read_file(home.auth()));
    EXPECT_TRUE(written.contains("last_refresh"));
    written.erase("last_refresh");
    EXPECT_EQ(written, json::parse(R"({"OPENAI_API_KEY":"sk-k"})"));
}

TEST(ClaudeProxy, ExpiryOfAccessTokens) {
    // One instant serves both for building the claims and as the argument to is_expiring, so a
    // slow run cannot shift a case across the limit.
    const auto now = std::chrono::system_clock::now();
    const std::int64_t t = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // The limit lies between 100 and 200 seconds ahead. An empty token counts as expiring, but one
    // whose expiry cannot be read (not a JWT, bad base64, an "exp" that is text or absent) does
    // not, so such a token is used as it is.
    const struct {
        std::string token;
        bool expiring;
    } cases[] = {
        {"", true},
        {jwt({{"exp", t + 100}}), true},
        {jwt({{"exp", t + 200}}), false},
        {jwt({{"exp", t - 5}}), true},
        {"not-a-jwt", false},
        {"a.!!!.c", false},
        {jwt({{"exp", "soon"}}), false},
        {jwt({{"sub", "x"}}), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_expiring(c.token, now), c.expiring) << c.token;
}

}  // namespace proxy_cases
}  // namespace tarnlex::proxies::claude
