// Chat sessions against a scripted stand-in for Claude Code: start, messages, control requests,
// hibernation and resume, the live cap, close and the stop at exit.
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <future>
#include <mutex>

#include "core/child_env.h"
#include "core/json_utils.h"
#include "headless/claude_stream.h"
#include "ipc/events.h"
#include "support/temp_dir.h"
#include "support/paths.h"

namespace {

using namespace tarnlex::headless;
using tarnlex::testing::TempDir;
namespace fs = std::filesystem;

// Runs the session manager against a scripted program in place of the real command-line tool and
// watches it through the events it publishes. The subscription appends each event to a shared list
// under the mutex and wakes the waiters, which scan that list again from the start. An event that
// arrived before the wait began therefore still counts, and a session's generation is what tells
// one launch from the next. The scripted program logs its launches to a file in the temporary
// directory, from which the tests read its arguments and environment. Teardown stops the children
// before the fixture's members go away.
class ChatFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to be set before the first launch, as children receive it in their environment. Each
        // test points it at its own directory, so launch records do not mix.
        tarnlex::core::set_child_env_var("FAKE_CLAUDE_LOG", (dir / "log.jsonl").string());
        events = tarnlex::ipc::subscribe([this](const tarnlex::ipc::Event& e) {
            std::lock_guard lock(mu);
            seen.push_back(e);
            cv.notify_all();
        });
        manager = make_manager();
    }
    // Every child still running is killed, and its exit handled before the test ends.
    void TearDown() override {
        // Collected before the shutdown because the manager lists no sessions afterwards. The
        // generation is kept with the key so that the exit of an earlier launch cannot satisfy the
        // wait.
        std::vector<std::pair<std::string, std::uint64_t>> running;
        for (const auto& s : tarnlex::core::record_json(manager->status(std::nullopt)))
            if (!s["pid"].is_null()) running.emplace_back(s["sessionKey"], s["generation"]);
        manager->shutdown_all();
        for (const auto& [key, generation] : running)
            wait_status(key, [&](const nlohmann::json& s) { return s["pid"].is_null() && s["generation"] == generation; });
        // The callback captures this, so the subscription is given up while the mutex, the
        // condition variable and the list still exist.
        events = {};
    }

    // Passing no path makes the lookup come back empty, which is how a missing installation is
    // simulated.
    std::shared_ptr<ClaudeStreamManager> make_manager(std::optional<fs::path> exe = ::tarnlex::testing::fixtures_dir() /
                                                                                    "headless/fake_claude.py") {
        ClaudeStreamDeps deps;
        deps.find_claude = [exe] { return exe; };
        deps.proxy_env = [] { return tarnlex::core::EnvMap{}; };
        // Looks the key up at each call, so a test can change a setting and have the same manager
        // see it on its next read. An absent key reads as not set.
        deps.read_setting = [this](std::string_view key) -> std::optional<std::string> {
            std::lock_guard lock(mu);
            auto it = settings.find(std::string(key));
            return it == settings.end() ? std::nullopt : std::optional(it->second);
        };
        limits::ChatTimings t;
        t.long_control_wait = std::chrono::minutes(10);  // silence must end a wait only through the exit
        return std::make_shared<ClaudeStreamManager>(dir / ".claude", deps, t);
    }

    StartRequest request(const std::string& key) {
        StartRequest r;
        r.session_key = key;
        r.cwd = dir.path().string();
        return r;
    }

    // Waits (up to a minute) for a status event of the key matching pred.
    nlohmann::json wait_status(const std::string& key, const std::function<bool(const nlohmann::json&)>& pred) {
        std::unique_lock lock(mu);
        // Stays null when the minute runs out, so callers check is_null() to tell a timeout from a
        // match. On success it holds the first matching payload in the list, not the latest.
        nlohmann::json found;
        cv.wait_for(lock, std::chrono::minutes(1), [&] {
            for (const auto& e : seen)
                if (e.name == "claude-stream:status" && e.payload["sessionKey"] == key && pred(e.payload)) {
                    found = e.payload;
                    return true;
                }
            return false;
        });
        return found;
    }
    // The generation defaults to the first launch. After a relaunch it has to be given, since the
    // events of the earlier run are still in the list.
    nlohmann::json wait_phase(const std::string& key, const std::string& phase, std::uint64_t generation = 1) {
        return wait_status(key, [&](const nlohmann::json& s) { return s["phase"] == phase && s["generation"] == generation; });
    }
    // Waits (up to a minute) for a batch of that generation carrying a result event.
    bool wait_result(const std::string& key, std::uint64_t generation) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, std::chrono::minutes(1), [&] {
            for (const auto& e : seen)
                if (e.name == "claude-stream:batch" && e.payload["sessionKey"] == key && e.payload["generation"] == generation)
                    for (const auto& item : e.payload["items"])
                        if (item.contains("event") && item["event"].value("type", "") == "result") return true;
            return false;
        });
    }
    // Returns copies, so callers can go through the payloads without holding the mutex while new
    // events arrive.
    std::vector<nlohmann::json> batch_events(const std::string& key) {
        std::lock_guard lock(mu);
        std::vector<nlohmann::json> out;
        for (const auto& e : seen)
            if (e.name == "claude-stream:batch" && e.payload["sessionKey"] == key) out.push_back(e.payload);
        return out;
    }
    void clear_events() {
        std::lock_guard lock(mu);
        seen.clear();
    }
    // Launch records of the stand-in, in order.
    std::vector<nlohmann::json> launches() {
        std::vector<nlohmann::json> out;
        std::string text = tarnlex::testing::read_file(dir / "log.jsonl");
        std::size_t start = 0;
        // Only text ended by a newline is parsed, so a record still being written is skipped. The
        // log holds other entries too; those with argv are the launches.
        for (auto nl = text.find('\n'); nl != std::string::npos; start = nl + 1, nl = text.find('\n', start)) {
            auto j = tarnlex::core::parse_json(std::string_view(text).substr(start, nl - start));
            if (j.contains("argv")) out.push_back(j);
        }
        return out;
    }
    void make_idle(const std::string& key) {
        auto s = manager->find_session(key);
        std::lock_guard lock(s->mu);
        // Eleven minutes is just past the ten-minute default, so the session counts as idle
        // without the test having to sleep.
        s->last_activity -= std::chrono::minutes(11);
    }

    // Declared first and so destroyed last: the directory outlives the fixture's hold on the
    // manager and the state its callbacks use.
    TempDir dir;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<tarnlex::ipc::Event> seen;
    std::map<std::string, std::string> settings;
    tarnlex::ipc::Subscription events;
    std::shared_ptr<ClaudeStreamManager> manager;
};

TEST_F(ChatFixture, StartSendAndResultThenASecondStartReusesTheProcess) {
    // The key is trimmed at start, so the session is stored and reported as "chat".
    auto first = manager->start(request("  chat "));
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(to_json(*first)["sessionKey"], "chat");
    EXPECT_EQ(to_json(*first)["phase"], "ready");
    ASSERT_TRUE(manager->send_user_message("chat", {{UserContentPart::Kind::Text, "hello", ""}}).has_value());
    ASSERT_TRUE(wait_result("chat", 1));
    EXPECT_EQ(tarnlex::core::record_json(manager->status(std::string("chat")))[0]["claudeSessionId"], "sess-1");
    bool echoed = false;
    // A batch can carry several items of different kinds, so the reply is looked for among all of
    // them rather than at a fixed position.
    for (const auto& b : batch_events("chat"))
        for (const auto& item : b["items"])
            if (item["kind"] == "event" && item["event"].value("result", "") == "echo: hello") echoed = true;
    EXPECT_TRUE(echoed);

    // Starting a key whose process is alive returns the existing session. The same pid and a
    // generation still at 1 show that nothing was relaunched.
    auto again = manager->start(request("chat"));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(to_json(*again)["pid"], to_json(*first)["pid"]);
    EXPECT_EQ(to_json(*again)["generation"], 1);
    // The untrimmed key is not the session's key for a message; the status trims it.
    EXPECT_EQ(manager->send_user_message("  chat ", {{UserContentPart::Kind::Text, "x", ""}}).error(), "会话   chat  不存在，请先 start");
    EXPECT_EQ(tarnlex::core::record_json(manager->status(std::string("  chat "))).size(), 1u);
}

TEST_F(ChatFixture, ChecksComeInTheirOrder) {
    tarnlex::testing::write_file(dir / "file", "x");
    struct Case {
        const char* name;
        std::string key, cwd;
        std::string error;
    };
    // The first case has both fields blank, and its error names the key, which shows that the key
    // is checked before the directory.
    std::vector<Case> cases = {
        {"blank key first", " ", "", "参数 sessionKey 不能为空"},
        {"blank cwd", "k", " ", "参数 cwd 不能为空"},
        {"cwd a file", "k", (dir / "file").string(), "工作目录不存在或不是目录: " + (dir / "file").string()},
    };
    for (const auto& c : cases) {
        StartRequest r = request(c.key);
        r.cwd = c.cwd;
        EXPECT_EQ(manager->start(r).error(), c.error) << c.name;
    }
    // The session does not exist in any of these calls, so the error shows which check comes
    // first: a blank mode, then an unsupported one, and only with a valid mode the missing
    // session.
    EXPECT_EQ(manager->set_permission_mode("nobody", " ").error(), "参数 mode 不能为空");
    EXPECT_EQ(manager->set_permission_mode("nobody", "plan").error(), "不支持的权限档位 plan（只有 bypassPermissions 与 default 两档）");
    EXPECT_EQ(manager->set_permission_mode("nobody", "default").error(), "会话 nobody 不存在");
    EXPECT_EQ(manager->interrupt("nobody").error(), "会话 nobody 不存在");
    // Closing an unknown session succeeds, so it can be repeated without harm. Interrupting one is
    // an error.
    EXPECT_TRUE(manager->close("nobody", false).has_value());
    EXPECT_TRUE(tarnlex::core::record_json(manager->status(std::string("nobody"))).empty());
}

TEST_F(ChatFixture, ALaunchThatFindsNoClaudeLeavesTheSessionFailed) {
    manager = make_manager(std::nullopt);
    auto r = manager->start(request("k"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "找不到 claude。请先安装 Claude Code（npm i -g @anthropic-ai/claude-code），或在设置里指定它的绝对路径。");
    // The failed start leaves an entry behind rather than none, with the same text in lastError as
    // the caller received.
    auto status = tarnlex::core::record_json(manager->status(std::string("k")));
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0]["phase"], "failed");
    EXPECT_EQ(status[0]["lastError"], r.error());
}

TEST_F(ChatFixture, IdleSessionHibernatesAndAMessageResumesIt) {
    ASSERT_TRUE(manager->start(request("h")).has_value());
    // The resume argument checked below is built from this id, so the test waits until the id is
    // known before letting the session go idle.
    ASSERT_FALSE(wait_status("h", [](const nlohmann::json& s) { return s["claudeSessionId"] == "sess-1"; }).is_null());
    make_idle("h");
    // Runs a single pass of the idle check directly, so the test need not wait for a timer.
    manager->reap_idle_once();
    auto hibernated = wait_phase("h", "hibernated");
    ASSERT_FALSE(hibernated.is_null());
    EXPECT_TRUE(hibernated["pid"].is_null());
    EXPECT_TRUE(hibernated["uptimeMs"].is_null());
    // The manager ended the process itself, so the exit is recorded as expected. A crash is
    // recorded as unexpected.
    EXPECT_EQ(hibernated["lastExit"]["expected"], true);
    // Neither a control request nor an interrupt brings a hibernated session back; both are
    // refused. Only the message below relaunches it.
    EXPECT_EQ(manager->control_call("h", "initialize", {}).error(),
              "会话进程不在（还没启动或已空闲回收），发一条消息即可把它拉回来");
    EXPECT_EQ(manager->interrupt("h").error(), "会话没有在跑的进程，无需中断");

    ASSERT_TRUE(manager->send_user_message("h", {{UserContentPart::Kind::Text, "hello", ""}}).has_value());
    // The relaunch raises the generation to 2, so a result from the first process could not
    // satisfy this wait.
    ASSERT_TRUE(wait_result("h", 2));
    auto runs = launches();
    ASSERT_EQ(runs.size(), 2u);
    auto argv = runs[1]["argv"];
    // The flag and its value are separate arguments, so the id is expected in the element right
    // after the flag.
    auto it = std::find(argv.begin(), argv.end(), "--resume");
    ASSERT_NE(it, argv.end());
    EXPECT_EQ(*(it + 1), "sess-1");
    EXPECT_EQ(runs[1]["env"]["TARNLEX_SESSION_ID"], "h");
}

TEST_F(ChatFixture, ResponsiveOrUnnamedSessionsAreNotHibernated) {
    // Zero switches hibernation off, reported as no value, whereas text that is not a number falls
    // back to the default of ten minutes.
    settings["claude.chat.idleHibernateMinutes"] = "0";
    ASSERT_TRUE(manager->start(request("a")).has_value());
    ASSERT_FALSE(wait_status("a", [](const nlohmann::json& s) { return s["claudeSessionId"] == "sess-1"; }).is_null());
    make_idle("a");
    manager->reap_idle_once();  // hibernation is off
    EXPECT_EQ(manager->process_usage().idle_hibernate_minutes, std::nullopt);
    settings["claude.chat.idleHibernateMinutes"] = "abc";
    EXPECT_EQ(manager->process_usage().idle_hibernate_minutes, 10);
    ASSERT_TRUE(manager->send_user_message("a", {{UserContentPart::Kind::Text, "long", ""}}).has_value());
    // Aged again after the message was sent, so idle time alone would qualify the session. What
    // keeps it alive is that it is still responding.
    make_idle("a");
    manager->reap_idle_once();  // responding
    EXPECT_EQ(tarnlex::core::record_json(manager->status(std::string("a")))[0]["phase"], "responding");
    // A generation still at 1 rules out that the session was stopped and relaunched in between.
    EXPECT_EQ(tarnlex::core::record_json(manager->status(std::string("a")))[0]["generation"], 1);
    // An interrupt ends the long reply with a result: the session is ready again.
    ASSERT_TRUE(manager->interrupt("a").has_value());
    ASSERT_FALSE(wait_status("a", [](const nlohmann::json& s) { return s["phase"] == "ready"; }).is_null());
}

TEST_F(ChatFixture, LiveCapCountsOnlyLiveSessions) {
    settings["claude.chat.maxLiveSessions"] = "2";
    ASSERT_TRUE(manager->start(request("a")).has_value());
    ASSERT_TRUE(manager->start(request("b")).has_value());
    // With a and b running, the cap of 2 is reached, so a third key is refused.
    auto refused = manager->start(request("c"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              "同时在跑的 Claude 聊天会话已达 2，这是你在「设置 · 通用 · Claude 聊天进程」里自己设的上限。         "
              "改大或填 0（不限制）即可继续开新的；已经在跑的会话不会被动过。");
    ASSERT_FALSE(wait_status("b", [](const nlohmann::json& s) { return s["claudeSessionId"] == "sess-1"; }).is_null());
    // Hibernating b leaves one live process, which makes room for c although b's session still
    // exists.
    make_idle("b");
    manager->reap_idle_once();
    ASSERT_FALSE(wait_phase("b", "hibernated").is_null());
    EXPECT_TRUE(manager->start(request("c")).has_value());
    // An existing key is never refused.
    EXPECT_TRUE(manager->start(request("b")).has_value());
    // Bringing b back goes over the cap: three live with a limit of 2. The memory estimate grows
    // with the live count, 780 for three being 260 each.
    auto usage = manager->process_usage();
    EXPECT_EQ(usage.live_count, 3u);
    EXPECT_EQ(usage.approx_mb_total, 780u);
    EXPECT_EQ(usage.limit, 2u);
}

TEST_F(ChatFixture, ControlRequestsGetAnswersRefusalsAndTheExit) {
    // Set before the start so that the child has it from launch. The scripted program then refuses
    // mcp_status with this text but still answers initialize.
    tarnlex::core::set_child_env_var("FAKE_CLAUDE_REFUSE", "x");
    ASSERT_TRUE(manager->start(request("c")).has_value());
    EXPECT_EQ(manager->control_call("c", "initialize", {}).value(), (nlohmann::json{{"echo", "initialize"}}));
    EXPECT_EQ(manager->control_call("c", "mcp_status", {}).error(), "x");
    ASSERT_TRUE(manager->set_permission_mode("c", " default ").has_value());
    EXPECT_EQ(tarnlex::core::record_json(manager->status(std::string("c")))[0]["permissionMode"], "default");
    // A blank model clears the choice, reported as null, rather than being refused as a blank mode
    // is.
    ASSERT_TRUE(manager->set_model("c", std::string("  ")).has_value());
    EXPECT_EQ(tarnlex::core::record_json(manager->status(std::string("c")))[0]["model"], nullptr);
    // mcp_toggle is never answered; the child's exit ends the wait at once.
    auto waiting = std::async(std::launch::async, [&] {
        return manager->control_call_optional("c", "mcp_toggle", {{"serverName", "s"}, {"enabled", true}});
    });
    // This text makes the scripted program write two lines to stderr and exit with code 3, both of
    // which must appear in lastExit.
    ASSERT_TRUE(manager->send_user_message("c", {{UserContentPart::Kind::Text, "crash", ""}}).has_value());
    auto exited = wait_phase("c", "exited");
    ASSERT_FALSE(exited.is_null());
    EXPECT_EQ(exited["lastExit"]["expected"], false);
    EXPECT_EQ(exited["lastExit"]["code"], 3);
    EXPECT_EQ(exited["lastExit"]["stderrTail"], (nlohmann::json{"boom one", "boom two"}));
    auto result = waiting.get();
    // Sent before the exit it waits and fails; sent after it finds no process.
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error() == "会话进程在等待响应时退出了" ||
                result.error() == "会话进程不在（还没启动或已空闲回收），发一条消息即可把它拉回来")
        << result.error();
    // The recorded permission mode reaches the next launch as a catch-up request.
    ASSERT_TRUE(manager->send_user_message("c", {{UserContentPart::Kind::Text, "hello", ""}}).has_value());
    ASSERT_TRUE(wait_result("c", 2));
    auto log = tarnlex::testing::read_file(dir / "log.jsonl");
    // Takes the last such request in the log and requires it to lie after the last launch record.
    // The one sent by the call further up belongs to the first launch and must not count.
    auto catch_up = log.rfind("\"pm-");
    ASSERT_NE(catch_up, std::string::npos);
    EXPECT_GT(catch_up, log.rfind("\"argv\""));
    // The mode may stand before the id within the same record, so the search starts 200 characters
    // earlier.
    EXPECT_NE(log.find("\"mode\": \"default\"", catch_up - 200), std::string::npos);
}

TEST_F(ChatFixture, UnansweredRequestTimesOutAsNoAnswer) {
    limits::ChatTimings t;
    // Short enough for the test to sit out the timeout, in contrast to the fixture's ten minutes,
    // which keep a timeout from passing for an exit.
    t.long_control_wait = std::chrono::milliseconds(50);
    t.short_control_wait = std::chrono::milliseconds(50);
    ClaudeStreamDeps deps;
    deps.find_claude = [] { return std::optional(::tarnlex::testing::fixtures_dir() / "headless/fake_claude.py"); };
    manager = std::make_shared<ClaudeStreamManager>(dir / ".claude", deps, t);
    ASSERT_TRUE(manager->start(request("t")).has_value());
    auto answer = manager->control_call_optional("t", "mcp_toggle", {{"serverName", "s"}, {"enabled", false}});
    // Two layers: the outer value says the request went through, and the empty inner one that no
    // answer came in time. control_call turns the same silence into an error.
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->has_value());
    EXPECT_EQ(manager->control_call("t", "mcp_toggle", {}).error(), "控制请求 mcp_toggle 超时未响应");
}

TEST_F(ChatFixture, MessagesOfAnOlderGenerationChangeNothing) {
    ASSERT_TRUE(manager->start(request("g")).has_value());
    auto session = manager->find_session("g");
    clear_events();
    // Calls the handler directly with generation 0 while the session is at 1, as if the report of
    // an earlier process had come in late. It must not mark the running session as exited.
    ClaudeStreamManager::handle_stream_message(manager, session, 0, StreamMessage(ExitReport{1, {"old"}}));
    Batch stale;
    stale.seq = 9;
    // If accepted, this batch would replace the session id with "other" and be published, so the
    // checks below look at both.
    stale.items.push_back({{"kind", "event"}, {"event", {{"type", "result"}, {"session_id", "other"}}}});
    ClaudeStreamManager::handle_stream_message(manager, session, 0, StreamMessage(std::move(stale)));
    auto status = tarnlex::core::record_json(manager->status(std::string("g")))[0];
    EXPECT_EQ(status["phase"], "ready");
    EXPECT_EQ(status["lastExit"], nullptr);
    // Only rules out the stale id, because the real one may or may not have arrived by now.
    EXPECT_NE(status["claudeSessionId"], "other");
    EXPECT_TRUE(batch_events("g").empty());
}

TEST_F(ChatFixture, CloseAndForgetAndTheStopAtExit) {
    ASSERT_TRUE(manager->start(request("keep")).has_value());
    ASSERT_TRUE(manager->start(request("drop")).has_value());
    ASSERT_TRUE(manager->start(request("run")).has_value());
    // With false the process ends but the session stays listed with its last exit; with true, as
    // for "drop", it disappears from the list.
    ASSERT_TRUE(manager->close("keep", false).has_value());
    ASSERT_FALSE(wait_phase("keep", "exited").is_null());
    EXPECT_EQ(tarnlex::core::record_json(manager->status(std::string("keep")))[0]["lastExit"]["expected"], true);
    ASSERT_TRUE(manager->close("drop", true).has_value());
    ASSERT_FALSE(wait_phase("drop", "exited").is_null());  // its exit still reports once
    auto all = tarnlex::core::record_json(manager->status(std::nullopt));
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]["sessionKey"], "keep");
    EXPECT_EQ(all[1]["sessionKey"], "run");

    // Read before the shutdown, since the list is empty right after it even though the exit event
    // is still to come.
    auto pid = tarnlex::core::record_json(manager->status(std::string("run")))[0]["pid"].get<int>();
    manager->shutdown_all();
    EXPECT_TRUE(tarnlex::core::record_json(manager->status(std::nullopt)).empty());
    ASSERT_FALSE(wait_phase("run", "exited").is_null());
    // A process that has ended but is not yet reaped would still accept signal 0, so the failure
    // shows that the exit was collected as well.
    EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
