// The real Claude Code from npm, pointed at the Anthropic-chat proxy (a loopback Chat Completions
// stub behind it) and at the Claude proxy on a Codex login (a loopback Codex back end behind it):
// a streamed turn that calls a tool, runs it, and answers with its result.
#include <gtest/gtest.h>


#include "api_config/fixture.h"
#include "core/child_process.h"
#include "core/json_utils.h"
#include "codex_config/codex_proxy.h"
#include "proxies/anthropic_chat/proxy.h"
#include "proxies/claude/login.h"
#include "proxies/claude/proxy.h"
#include "support/http_stub.h"
#include "support/npm_tools.h"
#include "support/ports.h"
#include "support/tool_home.h"

namespace tarnlex::proxies {

// Claude Code in print mode asking what notes.txt says, allowed to Read, pointed at a local proxy
// with the token it must present, in the temporary home.
core::Command claude_asking_for_notes(const api_config::testing::ClaudeHome& home, std::uint16_t port, const std::string& token) {
    auto cmd = core::hidden_command((tarnlex::testing::npm_tools_dir() / "bin" / "claude").string());
    cmd.args = {"-p", "What does notes.txt say?", "--model", "claude-sonnet-4-5", "--allowedTools", "Read"};
    cmd.cwd = home.home.path();
    cmd.set_env("HOME", home.home.path().string());
    cmd.set_env("CLAUDE_CONFIG_DIR", home.config.string());
    cmd.set_env("ANTHROPIC_BASE_URL", "http://127.0.0.1:" + std::to_string(port));
    cmd.set_env("ANTHROPIC_AUTH_TOKEN", token);
    cmd.set_env("DISABLE_AUTOUPDATER", "1");
    cmd.set_env("DISABLE_TELEMETRY", "1");
    cmd.set_env("DISABLE_ERROR_REPORTING", "1");
    cmd.set_env("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
    cmd.env_remove = {"ANTHROPIC_API_KEY", "ANTHROPIC_MODEL"};
    return cmd;
}

}  // namespace tarnlex::proxies

namespace tarnlex::proxies::anthropic_chat {
namespace {

using nlohmann::json;
using tarnlex::testing::HttpStub;
using tarnlex::testing::StubRequest;
using tarnlex::testing::StubResponse;
using namespace std::chrono_literals;

constexpr const char* kProxyKey = "sk-chat-profile-0123456789abcdef";
constexpr const char* kFileText = "THE-SECRET-WORD-IS-PERIWINKLE";

std::string chunk(const json& delta, const json& finish = nullptr) {
    return "data: " + core::dump_json(json{{"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}}) + "\n\n";
}

// Answers like a Chat Completions server: a tool call to Read while no tool result has come back,
// then a text built from the result; anything else (side requests) a short text.
StubResponse chat_answer(const StubRequest& r, const std::string& file) {
    const json body = core::parse_json(r.body);
    std::string tool_result;
    bool offers_read = false;
    for (const auto& m : body.value("messages", json::array()))
        if (m.value("role", "") == "tool") tool_result = m.value("content", "");
    for (const auto& t : body.value("tools", json::array()))
        if (t["function"].value("name", "") == "Read") offers_read = true;
    std::string out;
    if (!tool_result.empty()) {
        const bool found = tool_result.find(kFileText) != std::string::npos;
        out = chunk({{"role", "assistant"}, {"content", "The file "}}) +
              chunk({{"content", found ? std::string("says PROXY-TOOL-OK") : std::string("was not read")}}) +
              chunk(json::object(), "stop");
    } else if (offers_read) {
        const std::string args = core::dump_json(json{{"file_path", file}});
        const std::size_t half = args.size() / 2;
        out = chunk({{"role", "assistant"}, {"content", "Reading it."}}) +
              chunk({{"tool_calls", {{{"index", 0}, {"id", "call_read_1"}, {"type", "function"},
                                      {"function", {{"name", "Read"}, {"arguments", args.substr(0, half)}}}}}}}) +
              chunk({{"tool_calls", {{{"index", 0}, {"function", {{"arguments", args.substr(half)}}}}}}}) +
              chunk(json::object(), "tool_calls");
    } else {
        out = chunk({{"content", "ok"}}) + chunk(json::object(), "stop");
    }
    out += "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":20,\"completion_tokens\":9}}\n\ndata: [DONE]\n\n";
    return StubResponse{200, out, {{"Content-Type", "text/event-stream"}}};
}

TEST(RealClaudeCode, AStreamedTurnWithAToolCallThroughTheChatProxy) {
    auto installed = tarnlex::testing::ensure_npm_tools();
    if (!installed.skip_reason.empty()) GTEST_SKIP() << installed.skip_reason;
    ASSERT_TRUE(installed.ok) << installed.failure;

    api_config::testing::ClaudeHome home;
    const auto file = home.home.path() / "notes.txt";
    tarnlex::testing::write_file(file, std::string(kFileText) + "\n");
    HttpStub stub([&](const StubRequest& r) { return chat_answer(r, file.string()); });
    const std::uint16_t port = tarnlex::testing::free_loopback_port();
    AnthropicChatProxy proxy(static_cast<std::uint16_t>(port - 15900));
    ASSERT_TRUE(proxy.configure_and_start(stub.base_url(), "stub-chat-model", kProxyKey));

    auto run = core::run_hidden(claude_asking_for_notes(home, port, kProxyKey), 120s);
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->exit_code, 0) << run->stdout_data << "\n" << run->stderr_data;
    // The answer whole: its two deltas, in order.
    EXPECT_NE(run->stdout_data.find("The file says PROXY-TOOL-OK"), std::string::npos) << run->stdout_data << "\n" << run->stderr_data;

    // Every upstream call went out with the configured model and key, and the turn's second call
    // carried the tool's result back as a "tool" message answering the call's id.
    bool answered = false;
    for (const auto& r : stub.requests()) {
        EXPECT_EQ(r.headers.at("authorization"), std::string("Bearer ") + kProxyKey);
        const json body = core::parse_json(r.body);
        EXPECT_EQ(body["model"], "stub-chat-model");
        for (const auto& m : body["messages"])
            if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == "call_read_1" &&
                m.value("content", "").find(kFileText) != std::string::npos)
                answered = true;
    }
    EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace tarnlex::proxies::anthropic_chat

namespace tarnlex::proxies::claude {
namespace real_claude_cases {

using nlohmann::json;
using tarnlex::testing::HttpStub;
using tarnlex::testing::StubRequest;
using tarnlex::testing::StubResponse;
using namespace std::chrono_literals;

constexpr const char* kAccessKey = "tlx-real-claude-access-key";
constexpr const char* kFileText = "THE-CODEX-WORD-IS-MARIGOLD";

std::string event(const json& data) { return "event: " + data["type"].get<std::string>() + "\ndata: " + core::dump_json(data) + "\n\n"; }

// Answers like the Codex back end: a Read call while no call output has come back, then a text
// built from the output after a reasoning item; anything else a short text.
StubResponse responses_answer(const StubRequest& r, const std::string& file) {
    const json body = core::parse_json(r.body);
    std::string output;
    bool offers_read = false;
    for (const auto& item : body.value("input", json::array()))
        if (item.value("type", "") == "function_call_output") output = item.value("output", "");
    for (const auto& t : body.value("tools", json::array()))
        if (t.value("name", "") == "Read") offers_read = true;
    std::string out = event({{"type", "response.created"}, {"response", {{"id", "resp_1"}}}});
    const auto text = [&](int index, const std::string& words) {
        out += event({{"type", "response.output_item.added"}, {"output_index", index}, {"item", {{"type", "message"}}}});
        out += event({{"type", "response.output_text.delta"}, {"output_index", index}, {"delta", words}});
        out += event({{"type", "response.output_item.done"}, {"output_index", index}});
    };
    if (!output.empty()) {
        // A reasoning item first, as Codex models send it, then the text in two deltas.
        out += event({{"type", "response.output_item.added"}, {"output_index", 0}, {"item", {{"type", "reasoning"}, {"summary", json::array()}}}});
        out += event({{"type", "response.reasoning_summary_text.delta"}, {"output_index", 0}, {"summary_index", 0}, {"delta", "Reading the result."}});
        out += event({{"type", "response.output_item.done"}, {"output_index", 0}});
        out += event({{"type", "response.output_item.added"}, {"output_index", 1}, {"item", {{"type", "message"}}}});
        out += event({{"type", "response.output_text.delta"}, {"output_index", 1}, {"delta", "The file "}});
        out += event({{"type", "response.output_text.delta"}, {"output_index", 1},
                      {"delta", output.find(kFileText) != std::string::npos ? "says CODEX-LOGIN-OK" : "was not read"}});
        out += event({{"type", "response.output_item.done"}, {"output_index", 1}});
    } else if (offers_read) {
        // A reasoning item first: the call's block keeps its own index.
        out += event({{"type", "response.output_item.added"}, {"output_index", 0}, {"item", {{"type", "reasoning"}}}});
        out += event({{"type", "response.output_item.done"}, {"output_index", 0}});
        out += event({{"type", "response.output_item.added"}, {"output_index", 1}, {"item", {{"type", "function_call"}, {"call_id", "call_read_1"}, {"name", "Read"}}}});
        const std::string args = core::dump_json(json{{"file_path", file}});
        out += event({{"type", "response.function_call_arguments.delta"}, {"output_index", 1}, {"delta", args.substr(0, args.size() / 2)}});
        out += event({{"type", "response.function_call_arguments.delta"}, {"output_index", 1}, {"delta", args.substr(args.size() / 2)}});
        out += event({{"type", "response.output_item.done"}, {"output_index", 1}});
    } else {
        text(0, "ok");
    }
    out += event({{"type", "response.completed"}, {"response", {{"usage", {{"input_tokens", 20}, {"output_tokens", 9}}}}}});
    return StubResponse{200, out, {{"Content-Type", "text/event-stream"}}};
}

TEST(RealClaudeCode, AStreamedTurnWithAToolCallOnTheCodexLogin) {
    auto installed = tarnlex::testing::ensure_npm_tools();
    if (!installed.skip_reason.empty()) GTEST_SKIP() << installed.skip_reason;
    ASSERT_TRUE(installed.ok) << installed.failure;

    api_config::testing::ClaudeHome home;
    tarnlex::testing::TempDir codex;
    tarnlex::testing::ScopedToolHome codex_env("CODEX_HOME", codex.path().c_str());
    tarnlex::testing::write_file(codex / "auth.json", R"({"tokens":{"access_token":"codex-access","refresh_token":"r"}})");
    install_codex_login(codex_config::codex_login_files());
    const auto file = home.home.path() / "notes.txt";
    tarnlex::testing::write_file(file, std::string(kFileText) + "\n");
    HttpStub backend([&](const StubRequest& r) { return responses_answer(r, file.string()); });
    const std::uint16_t port = tarnlex::testing::free_loopback_port();
    ClaudeCodexProxy proxy(static_cast<std::uint16_t>(port - 15800));
    ASSERT_TRUE(proxy.start({"gpt-real", std::nullopt, backend.base_url(), backend.base_url(), kAccessKey}));

    auto run = core::run_hidden(proxies::claude_asking_for_notes(home, port, kAccessKey), 120s);
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->exit_code, 0) << run->stdout_data << "\n" << run->stderr_data;
    EXPECT_NE(run->stdout_data.find("The file says CODEX-LOGIN-OK"), std::string::npos) << run->stdout_data << "\n" << run->stderr_data;

    // Every call went to the back end on the login with the configured model, and the second
    // carried the tool's result back as the call's output.
    bool answered = false;
    for (const auto& r : backend.requests()) {
        EXPECT_EQ(r.target, "/backend-api/codex/responses");
        EXPECT_EQ(r.headers.at("authorization"), "Bearer codex-access");
        const json body = core::parse_json(r.body);
        EXPECT_EQ(body["model"], "gpt-real");
        for (const auto& item : body["input"])
            if (item.value("type", "") == "function_call_output" && item.value("call_id", "") == "call_read_1" &&
                item.value("output", "").find(kFileText) != std::string::npos)
                answered = true;
    }
    EXPECT_TRUE(answered);
}

}  // namespace real_claude_cases
}  // namespace tarnlex::proxies::claude
