// The real Claude Code from npm as a chat child, answering through a loopback Messages stub:
// a message and its result, control requests, a model change, and a resume after hibernation.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "core/child_env.h"
#include "headless/claude_stream.h"
#include "ipc/events.h"
#include "support/messages_stub.h"
#include "support/npm_tools.h"
#include "support/temp_dir.h"

namespace {

using namespace tarnlex::headless;
using tarnlex::testing::MessagesStub;
using tarnlex::testing::TempDir;
namespace fs = std::filesystem;

struct Results {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<nlohmann::json> results;  // result events, in order
    std::vector<nlohmann::json> items;

    bool wait_results(std::size_t n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(60), [&] { return results.size() >= n; });
    }
};

TEST(RealClaudeChat, MessagesControlsAndResumeAfterHibernation) {
    auto installed = tarnlex::testing::ensure_npm_tools();
    if (!installed.skip_reason.empty()) GTEST_SKIP() << installed.skip_reason;
    ASSERT_TRUE(installed.ok) << installed.failure;

    MessagesStub stub([](const nlohmann::json& request) {
        std::string last;
        for (const auto& m : request["messages"])
            if (m["role"] == "user" && m["content"].is_array())
                for (const auto& b : m["content"])
                    if (b.value("type", "") == "text") last = b["text"];
        return MessagesStub::text("STUB: " + last);
    });
    TempDir home, project;
    using tarnlex::core::set_child_env_var;
    set_child_env_var("HOME", home.path().string());
    set_child_env_var("CLAUDE_CONFIG_DIR", (home / ".claude").string());
    set_child_env_var("ANTHROPIC_BASE_URL", "http://127.0.0.1:" + std::to_string(stub.port()));
    set_child_env_var("ANTHROPIC_API_KEY", "sk-ant-api03-stubkey-0123456789abcdefghijklmnop");
    set_child_env_var("DISABLE_AUTOUPDATER", "1");
    set_child_env_var("DISABLE_TELEMETRY", "1");
    set_child_env_var("DISABLE_ERROR_REPORTING", "1");
    set_child_env_var("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");

    Results r;
    bool exited = false;
    auto sub = tarnlex::ipc::subscribe([&](const tarnlex::ipc::Event& e) {
        if (e.name == "claude-stream:status" && e.payload["generation"] == 2 && e.payload["phase"] == "exited") {
            std::lock_guard lock(r.mu);
            exited = true;
            r.cv.notify_all();
        }
        if (e.name != "claude-stream:batch") return;
        std::lock_guard lock(r.mu);
        for (const auto& item : e.payload["items"]) {
            r.items.push_back(item);
            if (item.contains("event") && item["event"].value("type", "") == "result") r.results.push_back(item["event"]);
        }
        r.cv.notify_all();
    });

    ClaudeStreamDeps deps;
    deps.find_claude = [] { return std::optional(tarnlex::testing::npm_tools_dir() / "bin" / "claude"); };
    auto manager = std::make_shared<ClaudeStreamManager>(home / ".claude", deps);
    StartRequest req;
    req.session_key = "real";
    req.cwd = project.path().string();
    req.model = "claude-sonnet-4-5";
    req.skip_permissions = false;  // refused when the tests run as root
    auto started = manager->start(req);
    ASSERT_TRUE(started.has_value()) << started.error();

    ASSERT_TRUE(manager->send_user_message("real", {{UserContentPart::Kind::Text, "first question", ""}}).has_value());
    ASSERT_TRUE(r.wait_results(1)) << [&] {
        std::lock_guard lock(r.mu);
        std::string all;
        for (const auto& i : r.items) all += i.dump().substr(0, 400) + "\n";
        return all + tarnlex::core::record_json(manager->status(std::string("real"))).dump();
    }();
    {
        std::lock_guard lock(r.mu);
        EXPECT_EQ(r.results[0].value("result", ""), "STUB: first question") << r.results[0].dump();
    }
    auto status = tarnlex::core::record_json(manager->status(std::string("real")))[0];
    EXPECT_EQ(status["phase"], "ready");
    ASSERT_TRUE(status["claudeSessionId"].is_string());
    const auto claude_id = status["claudeSessionId"].get<std::string>();

    auto commands = manager->control_call("real", "initialize", {});
    ASSERT_TRUE(commands.has_value()) << commands.error();
    EXPECT_TRUE(commands->is_object());
    ASSERT_TRUE(manager->set_model("real", std::string("claude-haiku-4-5")).has_value());
    ASSERT_TRUE(manager->interrupt("real").has_value());

    // Hibernate it as the reaper would, then a message brings it back on the same conversation.
    {
        auto s = manager->find_session("real");
        std::lock_guard lock(s->mu);
        s->last_activity -= std::chrono::minutes(11);
    }
    manager->reap_idle_once();
    ASSERT_TRUE(manager->send_user_message("real", {{UserContentPart::Kind::Text, "second question", ""}}).has_value());
    ASSERT_TRUE(r.wait_results(2));
    status = tarnlex::core::record_json(manager->status(std::string("real")))[0];
    EXPECT_EQ(status["generation"], 2);
    EXPECT_EQ(status["claudeSessionId"], claude_id);
    EXPECT_EQ(status["model"], "claude-haiku-4-5");
    {
        std::lock_guard lock(r.mu);
        EXPECT_EQ(r.results.back().value("result", ""), "STUB: second question");
    }
    // The resumed conversation carried the first question to the model.
    auto seen = stub.messages();
    ASSERT_FALSE(seen.empty());
    EXPECT_NE(seen.back().body.dump().find("first question"), std::string::npos);
    // The test ends only after the killed child's exit was handled.
    manager->shutdown_all();
    std::unique_lock lock(r.mu);
    EXPECT_TRUE(r.cv.wait_for(lock, std::chrono::minutes(1), [&] { return exited; }));
}

}  // namespace
