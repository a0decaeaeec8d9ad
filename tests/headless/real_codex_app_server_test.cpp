// The real `codex app-server --stdio` from npm behind our service: its provider pointed at the
// Codex proxy and a loopback Chat Completions stub. The handshake, a thread, a turn whose answer
// arrives as coalesced delta batches, and its end.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/child_env.h"
#include "core/json_utils.h"
#include "headless/codex/service.h"
#include "proxies/codex/proxy.h"
#include "support/eventually.h"
#include "support/http_stub.h"
#include "support/npm_tools.h"
#include "support/ports.h"
#include "support/temp_dir.h"

namespace tarnlex::headless::codex {
namespace {

using nlohmann::json;
using tarnlex::testing::HttpStub;
using tarnlex::testing::StubRequest;
using tarnlex::testing::StubResponse;
using namespace std::chrono_literals;

std::string sse(const json& delta, const json& finish = nullptr) {
    return "data: " + core::dump_json(json{{"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}}) + "\n\n";
}

StubResponse streamed_text(const std::vector<std::string>& pieces) {
    std::string out = sse({{"role", "assistant"}, {"content", ""}});
    for (const auto& p : pieces) out += sse({{"content", p}});
    out += sse(json::object(), "stop") + "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":5}}\n\n" +
           "data: [DONE]\n\n";
    return StubResponse{200, out, {{"Content-Type", "text/event-stream"}}};
}

class RealCodexAppServer : public ::testing::Test {
protected:
    tarnlex::testing::TempDir home;
    std::filesystem::path codex_home = home / ".codex";
    std::filesystem::path work = home / "work";
    std::unique_ptr<HttpStub> stub;
    std::unique_ptr<proxies::codex::CodexChatProxy> proxy;
    std::mutex mu;
    std::vector<std::pair<std::string, json>> seen;
    std::shared_ptr<CodexAppServerService> svc;

    void SetUp() override {
        auto installed = tarnlex::testing::ensure_npm_tools();
        if (!installed.skip_reason.empty()) GTEST_SKIP() << installed.skip_reason;
        ASSERT_TRUE(installed.ok) << installed.failure;
        std::filesystem::create_directories(codex_home);
        std::filesystem::create_directories(work);
    }
    void TearDown() override {
        if (svc) {
            const auto pid = svc->status_snapshot()["pid"];
            svc->shutdown_on_exit();
            if (pid.is_number()) {
                EXPECT_TRUE(tarnlex::testing::eventually([&] { return ::kill(pid.get<int>(), 0) != 0; }));
            }
        }
        for (const char* name : {"HOME", "STUB_CHAT_KEY"}) core::remove_child_env_var(name);
    }

    void start(std::function<StubResponse(const StubRequest&)> answer, const std::string& extra_config = "") {
        stub = std::make_unique<HttpStub>(std::move(answer));
        const std::uint16_t port = tarnlex::testing::free_loopback_port();
        proxy = std::make_unique<proxies::codex::CodexChatProxy>(static_cast<std::uint32_t>(port - 15700));
        ASSERT_TRUE(proxy->configure_and_start(stub->base_url() + "/v1"));
        tarnlex::testing::write_file(
            codex_home / "config.toml",
            fmt::format("model = \"stub-chat-model\"\nmodel_provider = \"stub\"\n{}\n[model_providers.stub]\nname = \"stub\"\n"
                        "base_url = \"http://127.0.0.1:{}/v1\"\nwire_api = \"responses\"\nenv_key = \"STUB_CHAT_KEY\"\n"
                        "request_max_retries = 0\nstream_max_retries = 0\n",
                        extra_config, port));
        core::set_child_env_var("HOME", home.path().string());
        core::set_child_env_var("STUB_CHAT_KEY", "sk-stub-0123456789");
        for (const char* name : {"OPENAI_API_KEY", "OPENAI_BASE_URL", "CODEX_API_KEY"}) core::remove_child_env_var(name);
        AppServerDeps deps;
        deps.custom_path = [] { return std::optional<std::string>((tarnlex::testing::npm_tools_dir() / "bin" / "codex").string()); };
        deps.proxy_env = [] { return core::EnvMap{}; };
        deps.emit = [this](std::string_view name, json payload) {
            std::lock_guard lock(mu);
            seen.emplace_back(std::string(name), std::move(payload));
        };
        svc = std::make_shared<CodexAppServerService>(codex_home, deps);
        svc->start_background();
    }

    // The batch items of the current generation so far, in order.
    std::vector<json> items() {
        std::lock_guard lock(mu);
        std::vector<json> out;
        for (const auto& [name, payload] : seen)
            if (name == "codex-appserver:batch")
                for (const auto& i : payload["items"]) out.push_back(i);
        return out;
    }
    bool saw_notification(const std::string& method) {
        for (const auto& i : items())
            if (i["type"] == "notification" && i["method"] == method) return true;
        return false;
    }
    std::string agent_text() {
        std::string text;
        for (const auto& i : items())
            if (i["type"] == "delta" && i["chunk"]["kind"] == "agentMessage") text += i["chunk"]["text"].get<std::string>();
        return text;
    }
};

TEST_F(RealCodexAppServer, HandshakeThreadAndATurnOfCoalescedDeltas) {
    start([](const StubRequest&) { return streamed_text({"Hello", " from", " the", " stub", "."}); });
    auto thread = svc->request("thread/start", {{"cwd", work.string()}});
    ASSERT_TRUE(thread) << thread.error();
    const std::string id = (*thread)["thread"]["id"];
    const json status = svc->status_snapshot();
    EXPECT_TRUE(status["running"]);
    EXPECT_EQ(status["codexHomeEffective"], codex_home.string());
    EXPECT_TRUE(status["userAgent"].get<std::string>().find('/') != std::string::npos) << status["userAgent"];

    auto turn = svc->request("turn/start", {{"threadId", id}, {"input", {{{"type", "text"}, {"text", "say hello"}}}}});
    ASSERT_TRUE(turn) << turn.error();
    ASSERT_TRUE(tarnlex::testing::eventually([&] { return saw_notification("turn/completed"); }, 120s)) << core::dump_json(json(items()));
    EXPECT_EQ(agent_text(), "Hello from the stub.");
    // Five deltas, fewer chunks: every chunk names its thread and item.
    std::size_t chunks = 0;
    for (const auto& i : items())
        if (i["type"] == "delta" && i["chunk"]["kind"] == "agentMessage") {
            ++chunks;
            EXPECT_EQ(i["chunk"]["threadId"], id);
        }
    EXPECT_GE(chunks, 1u);
    EXPECT_GE(svc->status_snapshot()["stats"]["deltasIn"].get<std::uint64_t>(), 5u);
    ASSERT_FALSE(stub->requests().empty());
}

}  // namespace
}  // namespace tarnlex::headless::codex
