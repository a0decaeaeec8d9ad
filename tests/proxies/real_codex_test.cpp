// The real Codex CLI from npm, its provider pointed at the Codex proxy, against a loopback Chat
// Completions stub: a streamed turn that calls a function, runs it, and answers with its output.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/child_process.h"
#include "core/json_utils.h"
#include "proxies/codex/proxy.h"
#include "support/http_stub.h"
#include "support/npm_tools.h"
#include "support/ports.h"
#include "support/temp_dir.h"

namespace tarnlex::proxies::codex {
namespace {

using nlohmann::json;
using tarnlex::testing::HttpStub;
using tarnlex::testing::StubRequest;
using tarnlex::testing::StubResponse;
using namespace std::chrono_literals;

constexpr const char* kKey = "sk-codex-chat-0123456789";
constexpr const char* kFileText = "THE-SECRET-WORD-IS-PERIWINKLE";

std::string chunk(const json& delta, const json& finish = nullptr) {
    return "data: " + core::dump_json(json{{"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}}) + "\n\n";
}

// The arguments of Codex's shell function for reading notes.txt, by the function's name in this
// version of Codex; none when it offers none of them.
std::optional<std::pair<std::string, json>> shell_call(const json& body) {
    for (const auto& t : body.value("tools", json::array())) {
        const std::string name = t.contains("function") ? t["function"].value("name", "") : "";
        if (name == "shell") return std::pair{name, json{{"command", {"cat", "notes.txt"}}}};
        if (name == "shell_command") return std::pair{name, json{{"command", "cat notes.txt"}}};
        if (name == "exec_command") return std::pair{name, json{{"cmd", "cat notes.txt"}}};
    }
    return std::nullopt;
}

// Answers like a Chat Completions server: a shell call while no function output has come back,
// then a text built from the output after some reasoning.
StubResponse chat_answer(const StubRequest& r) {
    const json body = core::parse_json(r.body);
    std::string output;
    for (const auto& m : body.value("messages", json::array()))
        if (m.value("role", "") == "tool") output = m.value("content", "");
    std::string out;
    if (!output.empty()) {
        const bool found = output.find(kFileText) != std::string::npos;
        // Reasoning first, as a reasoning model streams it, then the text in two deltas.
        out = chunk({{"role", "assistant"}, {"content", nullptr}, {"reasoning_content", "The output is in."}}) +
              chunk({{"content", "The file "}, {"reasoning_content", nullptr}}) + chunk({{"content", found ? "says CODEX-PROXY-OK" : "was not read"}}) +
              chunk(json::object(), "stop");
    } else if (auto call = shell_call(body)) {
        const std::string args = core::dump_json(call->second);
        const std::size_t half = args.size() / 2;
        out = chunk({{"role", "assistant"}, {"tool_calls", {{{"index", 0}, {"id", "call_cat_1"}, {"type", "function"},
                                                               {"function", {{"name", call->first}, {"arguments", args.substr(0, half)}}}}}}}) +
              chunk({{"tool_calls", {{{"index", 0}, {"function", {{"arguments", args.substr(half)}}}}}}}) + chunk(json::object(), "tool_calls");
    } else {
        out = chunk({{"content", "no shell offered"}}) + chunk(json::object(), "stop");
    }
    out += "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":20,\"completion_tokens\":9}}\n\ndata: [DONE]\n\n";
    return StubResponse{200, out, {{"Content-Type", "text/event-stream"}}};
}

TEST(RealCodex, AStreamedTurnWithAFunctionCallThroughTheCodexProxy) {
    auto installed = tarnlex::testing::ensure_npm_tools();
    if (!installed.skip_reason.empty()) GTEST_SKIP() << installed.skip_reason;
    ASSERT_TRUE(installed.ok) << installed.failure;

    tarnlex::testing::TempDir home;
    const auto codex_home = home.path() / ".codex";
    const auto work = home.path() / "work";
    std::filesystem::create_directories(codex_home);
    std::filesystem::create_directories(work);
    tarnlex::testing::write_file(work / "notes.txt", std::string(kFileText) + "\n");
    HttpStub stub(chat_answer);
    const std::uint16_t port = tarnlex::testing::free_loopback_port();
    CodexChatProxy proxy(static_cast<std::uint16_t>(port - 15700));
    ASSERT_TRUE(proxy.configure_and_start(stub.base_url() + "/v1"));
    tarnlex::testing::write_file(codex_home / "config.toml",
                                 fmt::format("model = \"stub-chat-model\"\nmodel_provider = \"stub\"\n\n[model_providers.stub]\n"
                                             "name = \"stub\"\nbase_url = \"http://127.0.0.1:{}/v1\"\nwire_api = \"responses\"\n"
                                             "env_key = \"STUB_CHAT_KEY\"\nrequest_max_retries = 0\nstream_max_retries = 0\n",
                                             port));

    auto cmd = core::hidden_command((tarnlex::testing::npm_tools_dir() / "bin" / "codex").string());
    cmd.args = {"exec", "--skip-git-repo-check", "--dangerously-bypass-approvals-and-sandbox", "What does notes.txt say?"};
    cmd.cwd = work;
    cmd.set_env("HOME", home.path().string());
    cmd.set_env("CODEX_HOME", codex_home.string());
    cmd.set_env("STUB_CHAT_KEY", kKey);
    cmd.env_remove = {"OPENAI_API_KEY", "OPENAI_BASE_URL", "CODEX_API_KEY"};
    auto run = core::run_hidden(cmd, 120s);
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->exit_code, 0) << run->stdout_data << "\n" << run->stderr_data;
    EXPECT_NE(run->stdout_data.find("The file says CODEX-PROXY-OK"), std::string::npos) << run->stdout_data << "\n" << run->stderr_data;

    // The turn's second call carried the function's output back as a "tool" message answering
    // the call's id, with the caller's key.
    bool answered = false;
    for (const auto& r : stub.requests()) {
        EXPECT_EQ(r.headers.at("authorization"), std::string("Bearer ") + kKey);
        const json body = core::parse_json(r.body);
        for (const auto& m : body["messages"])
            if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == "call_cat_1" &&
                m.value("content", "").find(kFileText) != std::string::npos)
                answered = true;
    }
    EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace tarnlex::proxies::codex
