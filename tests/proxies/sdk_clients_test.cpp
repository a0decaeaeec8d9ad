// The three proxies as the official SDKs read them: @anthropic-ai/sdk at the Anthropic-chat proxy
// and at the Claude proxy, openai at the Codex proxy, each in front of a loopback upstream written
// to the protocols' documented shapes (tests/fixtures/proxies/sdk_cases.mjs). Every case is what
// the SDK's own accumulation gives: its final message or response, or the error it threw.
#include <gtest/gtest.h>

#include "core/child_process.h"
#include "core/json_utils.h"
#include "proxies/anthropic_chat/proxy.h"
#include "proxies/claude/login.h"
#include "proxies/claude/proxy.h"
#include "proxies/codex/proxy.h"
#include "support/npm_tools.h"
#include "support/paths.h"
#include "support/ports.h"
#include "support/temp_dir.h"

namespace tarnlex::proxies {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The chat proxy is given this one value as its configured key, and the SDK at that proxy presents
// the same value, so it stands on both sides of the proxy.
constexpr const char* kChatKey = "sk-chat-sdk-0123456789";
constexpr const char* kClaudeKey = "tlx-claude-sdk-access";

json as_json(std::string_view text) { return core::parse_json_or_throw(text); }

// Runs every case once, the three proxies on free ports in front of the script's upstream.
const json& report() {
    // A function-local static is initialised on the first call only, so the first test to reach
    // report() pays for the whole node run and later ones read the cached JSON. A failed EXPECT in
    // here is charged to that first test. Filtering down to one test still runs every case.
    static const json cases = [] {
        // Only the number is chosen here. The script receives it as upstreamPort and is launched
        // last, so the proxies below are configured and started before their upstream is up.
        const std::uint16_t upstream = tarnlex::testing::free_loopback_port();
        const std::string upstream_url = "http://127.0.0.1:" + std::to_string(upstream);
        const std::uint16_t chat_port = tarnlex::testing::free_loopback_port();
        const std::uint16_t claude_port = tarnlex::testing::free_loopback_port();
        const std::uint16_t codex_port = tarnlex::testing::free_loopback_port();

        // The constructor takes a distance from 15900, not a port: for port 40000 it is passed
        // 24100. The subtraction is done in int, hence the cast back to 16 bits. Each proxy class
        // has its own base (15900, 15800 and 15700 here), and a wrong one would leave the SDK
        // calling a port the proxy isn't on.
        anthropic_chat::AnthropicChatProxy chat(static_cast<std::uint16_t>(chat_port - 15900));
        // EXPECT and not ASSERT: a fatal assertion does a bare return, which won't compile in a
        // lambda that returns json. After a failed start the run therefore goes on, and the cases
        // show what came of it.
        EXPECT_TRUE(chat.configure_and_start(upstream_url, "up-model", kChatKey));
        // A login whose access token is no JWT: it never expires, so no refresh is asked for.
        tarnlex::testing::TempDir codex_home;
        tarnlex::testing::write_file(codex_home / "auth.json", R"({"tokens":{"access_token":"codex-access","refresh_token":"r"}})");
        claude::CodexLoginFiles files;
        // The init-capture gives the callback its own copy of the path, so it holds no reference
        // to codex_home.
        files.auth_path = [path = codex_home / "auth.json"]() -> Fallible<std::filesystem::path> { return path; };
        claude::install_codex_login(std::move(files));
        claude::ClaudeCodexProxy claude_proxy(static_cast<std::uint16_t>(claude_port - 15800));
        // Both address fields get the script's URL, so whichever one the proxy uses, the request
        // stays on loopback.
        EXPECT_TRUE(claude_proxy.start({"gpt-up", std::nullopt, upstream_url, upstream_url, kClaudeKey}));
        codex::CodexChatProxy codex_proxy(static_cast<std::uint16_t>(codex_port - 15700));
        EXPECT_TRUE(codex_proxy.configure_and_start(upstream_url + "/v1"));

        // The first two URLs stop at the port because the Anthropic SDK adds /v1/messages itself,
        // while the openai SDK appends its paths to a base that already ends in /v1. The codex key
        // appears only here, on the client's side: that proxy was started without one.
        const json config = {{"upstreamPort", upstream},
                             {"chat", {{"url", "http://127.0.0.1:" + std::to_string(chat_port)}, {"key", kChatKey}}},
                             {"claude", {{"url", "http://127.0.0.1:" + std::to_string(claude_port)}, {"key", kClaudeKey}}},
                             {"codex", {{"url", "http://127.0.0.1:" + std::to_string(codex_port) + "/v1"}, {"key", "sk-codex-sdk"}}}};
        auto cmd = core::hidden_command("node");
        cmd.args = {(tarnlex::testing::fixtures_dir() / "proxies" / "sdk_cases.mjs").string(),
                    (tarnlex::testing::npm_locked_dir("npm-proxy-sdks") / "node_modules").string(), core::dump_json(config)};
        // The proxies are locals of this lambda, so they stay up for the whole blocking run and
        // are gone once the result is stored. Nothing can be asked of them after report() returns.
        auto out = core::run_hidden(cmd, 120s);
        EXPECT_TRUE(out && out->exit_code == 0) << (out ? out->stdout_data + out->stderr_data : out.error().message);
        const json parsed = out ? core::parse_json(out->stdout_data) : json();
        EXPECT_TRUE(parsed.is_object()) << (out ? out->stdout_data + out->stderr_data : "");
        // A run that failed, or printed something other than an object, is stored as {}, so
        // expect_cases then fails on a missing key and prints the empty report.
        return parsed.is_object() ? parsed : json::object();
    }();
    return cases;
}

// A skip or fatal failure in SetUp keeps the test body from running, so report(), which is called
// only from the bodies, never starts node without the SDKs.
class SdkClients : public ::testing::Test {
protected:
    void SetUp() override {
        const auto sdks = tarnlex::testing::ensure_proxy_sdks();
        if (!sdks.skip_reason.empty()) GTEST_SKIP() << sdks.skip_reason;
        ASSERT_TRUE(sdks.ok) << sdks.failure;
    }
    // Each key of `expected` is "<proxy>/<case>/<form>"; what the SDK gave must equal its value.
    static void expect_cases(const std::vector<std::pair<std::string, std::string>>& expected) {
        // Values are compared as parsed JSON: spacing and key order in the literals don't matter,
        // but array order does, and a null field differs from an absent one. A mismatch lets the
        // loop continue, while a missing key ends it, because indexing a const json by an absent
        // key is undefined.
        for (const auto& [key, value] : expected) {
            SCOPED_TRACE(key);
            ASSERT_TRUE(report().contains(key)) << report().dump(1);
            EXPECT_EQ(report()[key], as_json(value));
        }
    }
};

// The same message read streamed (messages.stream().finalMessage()) and whole (messages.create()).
std::vector<std::pair<std::string, std::string>> both_forms(const std::string& proxy_case, const std::string& message) {
    // For example "chat/length" becomes "chat/length/stream" and "chat/length/whole", both
    // expecting the same message.
    return {{proxy_case + "/stream", message}, {proxy_case + "/whole", message}};
}

TEST_F(SdkClients, ReasoningFirstGivesThinkingThenTheWholeText) {
    // The Messages shape counts cached tokens apart from input: 7 + 4 here is the 11 input_tokens,
    // 4 of them cached, that the codex case below expects for the same case.
    const std::string message = R"({"content":[{"type":"thinking","thinking":"Let me think. Done."},{"type":"text","text":"The answer is 42."}],
        "stop_reason":"end_turn","usage":{"input_tokens":7,"output_tokens":7,"cache_read_input_tokens":4}})";
    auto expected = both_forms("chat/reasoning-first", message);
    for (auto& c : both_forms("claude/reasoning-first", message)) expected.push_back(c);
    expected.emplace_back("codex/reasoning-first/stream", R"({"status":"completed","incomplete_details":null,"output_text":"The answer is 42.",
        "output":[{"type":"reasoning","summary":["Let me think. Done."]},{"type":"message","status":"completed","text":"The answer is 42."}],
        "usage":{"input_tokens":11,"cached_tokens":4,"output_tokens":7,"reasoning_tokens":3},"error":null})");
    // The whole form is held to whatever the streamed form gave, whose content the entry above
    // pins, so the two forms must agree field for field.
    expected.emplace_back("codex/reasoning-first/whole", report()["codex/reasoning-first/stream"].dump());
    expect_cases(expected);
}

TEST_F(SdkClients, ParallelToolCallsWithSplitArgumentsKeepEachCallsOwn) {
    const std::string message = R"({"content":[{"type":"tool_use","id":"call_a","name":"get_weather","input":{"city":"Paris"}},
        {"type":"tool_use","id":"call_b","name":"get_time","input":{"tz":"CET"}}],
        "stop_reason":"tool_use","usage":{"input_tokens":7,"output_tokens":7,"cache_read_input_tokens":4}})";
    auto expected = both_forms("chat/parallel-tools-split", message);
    for (auto& c : both_forms("claude/parallel-tools-split", message)) expected.push_back(c);
    // Messages gives a tool's input as an object, but Responses keeps arguments as a string, so
    // here the joined pieces must match character for character, spacing included.
    const std::string calls = R"([{"type":"function_call","call_id":"call_a","name":"get_weather","arguments":"{\"city\":\"Paris\"}"},
        {"type":"function_call","call_id":"call_b","name":"get_time","arguments":"{\"tz\":\"CET\"}"}])";
    // Only status and output are checked for codex in this case; its usage and other fields are
    // left open.
    for (const char* form : {"stream", "whole"}) {
        const json& got = report()[std::string("codex/parallel-tools-split/") + form];
        EXPECT_EQ(got["status"], "completed") << form;
        EXPECT_EQ(got["output"], as_json(calls)) << form;
    }
    expect_cases(expected);
}

TEST_F(SdkClients, AnAnswerCutAtTheLengthLimitSaysSoBothWays) {
    const std::string message = R"({"content":[{"type":"text","text":"Partial ans"}],"stop_reason":"max_tokens",
        "usage":{"input_tokens":7,"output_tokens":7,"cache_read_input_tokens":4}})";
    auto expected = both_forms("chat/length", message);
    for (auto& c : both_forms("claude/length", message)) expected.push_back(c);
    // Responses tells the cut in two places, the response's own status and that of the message
    // item, and both must say incomplete.
    for (auto& c : both_forms("codex/length", R"({"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},"output_text":"Partial ans",
        "output":[{"type":"message","status":"incomplete","text":"Partial ans"}],
        "usage":{"input_tokens":11,"cached_tokens":4,"output_tokens":7,"reasoning_tokens":3},"error":null})"))
        expected.push_back(c);
    expect_cases(expected);
}

TEST_F(SdkClients, ARateLimitIsTheSdksRateLimitErrorWithTheServersRetryAdvice) {
    // The Chat server's advice is forwarded as it came; the Codex back end's reset time becomes
    // retry-after.
    for (const char* form : {"stream", "whole"}) {
        SCOPED_TRACE(form);
        const std::string f = form;
        const json& chat = report()["chat/429-with-retry-after/" + f];
        EXPECT_EQ(chat["error"], "RateLimitError");
        EXPECT_EQ(chat["status"], 429);
        EXPECT_EQ(chat["type"], "rate_limit_error");
        // The advice is compared as strings, since json "7" and 7 are not equal; the status is a
        // number.
        EXPECT_EQ(chat["retryAfter"], "7");
        EXPECT_EQ(chat["retryAfterMs"], "7000");
        const json& claude_case = report()["claude/429-with-retry-after/" + f];
        EXPECT_EQ(claude_case["error"], "RateLimitError");
        EXPECT_EQ(claude_case["type"], "rate_limit_error");
        // Fewer fields are pinned for the Claude proxy: neither the status nor retryAfterMs is
        // checked.
        EXPECT_EQ(claude_case["retryAfter"], "1234");
        const json& codex_case = report()["codex/429-with-retry-after/" + f];
        EXPECT_EQ(codex_case["error"], "RateLimitError");
        EXPECT_EQ(codex_case["status"], 429);
        EXPECT_EQ(codex_case["type"], "requests");
        EXPECT_EQ(codex_case["code"], "rate_limit_exceeded");
        EXPECT_EQ(codex_case["retryAfter"], "7");
        EXPECT_EQ(codex_case["retryAfterMs"], "7000");
    }
}

TEST_F(SdkClients, AStreamCutMidwayIsAnErrorNeverAWholeAnswer) {
    for (const char* proxy : {"chat", "claude"}) {
        // Once a stream has begun its HTTP status is already sent, so the failure has to arrive
        // inside the stream. The text searched for means "upstream stream", and the rest of the
        // message is free to vary.
        const json& got = report()[std::string(proxy) + "/mid-stream-cut/stream"];
        EXPECT_EQ(got["error"], "APIError") << proxy << got;
        EXPECT_NE(got["message"].get<std::string>().find("上游流"), std::string::npos) << proxy << got;
        // Asked whole, the cut upstream is a failed request.
        EXPECT_EQ(report()[std::string(proxy) + "/mid-stream-cut/whole"]["status"], 502) << proxy;
    }
    // Here the SDK hands back a final response marked failed instead of throwing, so the reason is
    // read from its error field, which must be a string for get to succeed.
    const json& codex_case = report()["codex/mid-stream-cut/stream"];
    EXPECT_EQ(codex_case["status"], "failed") << codex_case;
    EXPECT_NE(codex_case["error"].get<std::string>().find("上游流中断"), std::string::npos) << codex_case;
    EXPECT_EQ(report()["codex/mid-stream-cut/whole"]["status"], 502);
}

TEST_F(SdkClients, NoStreamKeyIsOneWholeAnswer) {
    // Only the whole form exists for this case. The texts and token counts are fixed per protocol,
    // with the same 7 + 4 = 11 split of input tokens as above.
    expect_cases({
        {"chat/no-stream-key/whole", R"({"content":[{"type":"text","text":"Whole."}],"stop_reason":"end_turn",
            "usage":{"input_tokens":7,"output_tokens":7,"cache_read_input_tokens":4}})"},
        {"claude/no-stream-key/whole", R"({"content":[{"type":"text","text":"Whole."}],"stop_reason":"end_turn",
            "usage":{"input_tokens":7,"output_tokens":7,"cache_read_input_tokens":4}})"},
        {"codex/no-stream-key/whole", R"({"status":"completed","incomplete_details":null,"output_text":"Whole.",
            "output":[{"type":"message","status":"completed","text":"Whole."}],
            "usage":{"input_tokens":11,"cached_tokens":4,"output_tokens":7,"reasoning_tokens":3},"error":null})"},
    });
}

TEST_F(SdkClients, AChatClientAtTheResponsesProxyIsToldWhichPathsItServes) {
    const json& got = report()["codex/wrong-path/whole"];
    EXPECT_EQ(got["error"], "NotFoundError") << got;
    EXPECT_EQ(got["status"], 404);
    // The full message is compared, so adding or reordering the paths this proxy serves means
    // changing this line too.
    EXPECT_EQ(got["message"], "Codex 代理不提供 POST /v1/chat/completions；它提供 GET /health, POST /v1/responses");
}

TEST_F(SdkClients, AClientInAPageIsRefusedAsTheProtocolsPermissionError) {
    // All three refuse with 403 and the same message; only the type differs, permission_error in
    // the Anthropic shape and invalid_request_error in the OpenAI one. The nulls must be present
    // in the report, not left out.
    expect_cases({
        {"chat/page-origin/whole", R"({"error":"PermissionDeniedError","status":403,"type":"permission_error","code":null,
            "retryAfter":null,"retryAfterMs":null,"message":"本机代理不接受带 Origin 的请求"})"},
        {"claude/page-origin/whole", R"({"error":"PermissionDeniedError","status":403,"type":"permission_error","code":null,
            "retryAfter":null,"retryAfterMs":null,"message":"本机代理不接受带 Origin 的请求"})"},
        {"codex/page-origin/whole", R"({"error":"PermissionDeniedError","status":403,"type":"invalid_request_error","code":null,
            "retryAfter":null,"retryAfterMs":null,"message":"本机代理不接受带 Origin 的请求"})"},
    });
}

}  // namespace
}  // namespace tarnlex::proxies
