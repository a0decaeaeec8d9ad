// The Codex app-server client and service against a scripted stand-in child: pairing, faults,
// the child's own requests, shutdown, and the connection's lifecycle with its supervisor.
#include <gtest/gtest.h>

#include <csignal>
#include <future>

#include "core/child_env.h"
#include "core/json_utils.h"
#include "headless/codex/client.h"
#include "headless/codex/service.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace tarnlex::headless::codex {
namespace {

using nlohmann::json;
using tarnlex::testing::eventually;
using tarnlex::testing::TempDir;
using namespace std::chrono_literals;

const std::string kFake = std::string(TARNLEX_FIXTURES_DIR) + "/headless/fake_codex_app_server.py";

// Every line the stand-in read, and its launch records, from its log.
struct FakeLog {
    std::filesystem::path path;
    std::vector<json> records(const char* key) const {
        std::vector<json> out;
        const std::string text = tarnlex::testing::read_file(path);
        std::size_t start = 0;
        for (auto nl = text.find('\n'); nl != std::string::npos; start = nl + 1, nl = text.find('\n', start)) {
            json j = core::parse_json(std::string_view(text).substr(start, nl - start));
            if (j.contains(key)) out.push_back(j[key]);
        }
        return out;
    }
    // The messages the stand-in read, parsed.
    std::vector<json> read() const {
        std::vector<json> out;
        for (const auto& line : records("in")) out.push_back(core::parse_json(line.get<std::string>()));
        return out;
    }
};

bool process_gone(int pid) { return ::kill(pid, 0) != 0; }

class CodexClientTest : public ::testing::Test {
protected:
    TempDir dir;
    FakeLog log{dir / "log.jsonl"};

    ClientConfig config(core::EnvMap env = {}) {
        ClientConfig c;
        c.program = kFake;
        c.env = std::move(env);
        c.env["FAKE_CODEX_LOG"] = log.path.string();
        return c;
    }
    std::shared_ptr<AppServerClient> start(ClientConfig c) {
        auto client = AppServerClient::start(c);
        EXPECT_TRUE(client) << client.error().display();
        return client ? *client : nullptr;
    }
    // The client's events until the exit (or a minute).
    std::vector<ClientEvent> events_until_exit(AppServerClient& client) {
        std::vector<ClientEvent> out;
        auto q = client.events();
        ClientEvent e;
        while (q->receive(e, std::chrono::steady_clock::now() + 1min) == EventQueue::Pop::Item) {
            out.push_back(e);
            if (e.kind == ClientEvent::Kind::Exited) break;
        }
        return out;
    }
};

TEST_F(CodexClientTest, PairsAnswersAndSurvivesBadAnswers) {
    auto client = start(config());
    ASSERT_TRUE(client);
    auto first = client->request("echo/a", {{"x", 1}});
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ((*first)["params"]["x"], 1);
    // An answer whose error is a plain string still ends its waiter.
    auto plain = client->request("script", {{"stdout", {R"({"jsonrpc":"2.0","id":2,"error":"boom"})"}}, {"answer", false}});
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().kind, ClientError::Kind::Rpc);
    EXPECT_TRUE(plain.error().display().starts_with("请求 script 失败: [-32603] 无法解析的 error 对象: ")) << plain.error().display();
    // An oversized line, noise and an answer nobody waits for are dropped; reading goes on.
    auto noisy = client->request("script", {{"stdout", {std::string(kMaxLineBytes + 1, 'x'), "plain noise",
                                                        R"({"jsonrpc":"2.0","id":999,"result":{}})"}}});
    ASSERT_TRUE(noisy) << noisy.error().display();
    // A time-out, then the late answer dropped without disturbing the next request.
    auto held = client->send_request("hold", json::object(), 50ms);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().display(), "请求 hold 超时（50 ms）");
    auto released = client->request("release", json::object());
    ASSERT_TRUE(released) << released.error().display();
    EXPECT_EQ(*released, json({{"ok", true}}));
    // Our ids count from 1 and never repeat.
    std::vector<std::int64_t> ids;
    for (const auto& m : log.read()) ids.push_back(m["id"]);
    EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
    // The unrecognized line reached the events unchanged.
    client->kill();
    bool noise = false;
    for (const auto& e : events_until_exit(*client)) noise |= e.kind == ClientEvent::Kind::Unrecognized && e.text == "plain noise";
    EXPECT_TRUE(noise);
}

TEST_F(CodexClientTest, ADyingChildAnswersEveryWaiterWithItsStderrTail) {
    auto client = start(config());
    ASSERT_TRUE(client);
    auto a = std::async(std::launch::async, [&] { return client->request("hold", json::object()); });
    auto b = std::async(std::launch::async, [&] { return client->request("hold", json::object()); });
    ASSERT_TRUE(eventually([&] { return log.read().size() == 2; }));
    (void)client->request("script", {{"stderr", {"boom one", "boom two"}}, {"answer", false}, {"exit", 1}});
    for (auto* f : {&a, &b}) {
        auto r = f->get();
        ASSERT_FALSE(r);
        ASSERT_TRUE(r.error().rpc);
        EXPECT_EQ(r.error().rpc->code, -32099);
        EXPECT_EQ(r.error().display(), "请求 hold 失败: [-32099] codex app-server 在 `hold` 完成前退出（exit code: Some(1)）；最近 stderr: boom one | boom two");
    }
    // Later requests fail at once without writing anything.
    auto late = client->request("echo/late", json::object());
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().display(), "codex app-server 已退出（exit code: Some(1)）；最近 stderr:\nboom one\nboom two");
    EXPECT_FALSE(client->is_alive());
}

TEST_F(CodexClientTest, ServerRequestsAnsweredOnceReusedIdsAndTheDeadline) {
    auto c = config();
    c.server_request_timeout = 100ms;
    auto client = start(c);
    ASSERT_TRUE(client);
    // Two requests under one id: the first is refused at once; the string id is answered by us.
    ASSERT_TRUE(client->request("script", {{"stdout", {R"({"jsonrpc":"2.0","id":"s1","method":"a/first","params":{}})",
                                                       R"({"jsonrpc":"2.0","id":"s1","method":"a/second","params":{}})",
                                                       R"({"jsonrpc":"2.0","id":7,"method":"b/ask"})"}}}));
    ASSERT_TRUE(client->respond(RequestId{std::string("s1")}, {{"fine", true}}));
    auto twice = client->respond(RequestId{std::string("s1")}, {{"fine", true}});
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().display(), "反向请求 s1 不存在或已被应答");
    // Nobody answers 7: the deadline does, and a later answer is refused.
    ASSERT_TRUE(eventually([&] {
        for (const auto& m : log.read())
            if (m.value("id", json()) == 7) return true;
        return false;
    }));
    EXPECT_FALSE(client->respond(RequestId{std::int64_t{7}}, json::object()));
    std::vector<json> answers;
    for (const auto& m : log.read())
        if (!m.contains("method")) answers.push_back(m);
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0]["error"]["code"], -32603);
    EXPECT_EQ(answers[0]["error"]["message"], "request id reused before the previous `a/first` was answered");
    EXPECT_EQ(answers[1], json({{"jsonrpc", "2.0"}, {"id", "s1"}, {"result", {{"fine", true}}}}));
    EXPECT_EQ(answers[2]["error"], json({{"code", -32000}, {"message", "client did not answer `b/ask` within 100ms; auto-rejected"}}));
    client->kill();
    std::vector<std::string> kinds;
    for (const auto& e : events_until_exit(*client))
        if (e.kind == ClientEvent::Kind::ServerRequest) kinds.push_back("request " + e.method);
        else if (e.kind == ClientEvent::Kind::ReverseTimedOut) kinds.push_back("timedOut " + e.method);
    EXPECT_EQ(kinds, (std::vector<std::string>{"request a/first", "request a/second", "request b/ask", "timedOut b/ask"}));
}

TEST_F(CodexClientTest, ShutdownKillsAChildThatIgnoresItsClosedStdin) {
    auto client = start(config({{"FAKE_CODEX_IGNORE_EOF", "1"}}));
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->request("echo/x", json::object()));
    const int pid = static_cast<int>(client->pid());
    auto code = client->shutdown(100ms);
    ASSERT_TRUE(code);
    EXPECT_FALSE(*code);  // killed: no exit code
    EXPECT_TRUE(process_gone(pid));
    auto after = client->notify("x", std::nullopt);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().display(), "连接已关闭");
}

// The service on the stand-in, with short pauses and every event recorded.
class CodexServiceTest : public CodexClientTest {
protected:
    std::mutex mu;
    std::vector<std::pair<std::string, json>> seen;
    core::EnvMap child_env;

    std::shared_ptr<CodexAppServerService> make_service(AppServerTimings t = quick_timings()) {
        for (const auto& [k, v] : child_env) core::set_child_env_var(k, v);
        core::set_child_env_var("FAKE_CODEX_LOG", log.path.string());
        AppServerDeps deps;
        deps.custom_path = [] { return std::optional<std::string>(kFake); };
        deps.proxy_env = [] { return core::EnvMap{}; };
        deps.emit = [this](std::string_view name, json payload) {
            std::lock_guard lock(mu);
            seen.emplace_back(std::string(name), std::move(payload));
        };
        auto s = std::make_shared<CodexAppServerService>(dir / "codex-home", deps, t);
        s->start_background();
        return s;
    }
    void TearDown() override {
        for (const auto& [k, v] : child_env) core::remove_child_env_var(k);
        core::remove_child_env_var("FAKE_CODEX_LOG");
    }
    static AppServerTimings quick_timings() {
        AppServerTimings t;
        t.restart_backoff = 1ms;
        return t;
    }
    std::vector<std::pair<std::string, json>> events() {
        std::lock_guard lock(mu);
        return seen;
    }
    json last_status() {
        std::lock_guard lock(mu);
        for (auto it = seen.rbegin(); it != seen.rend(); ++it)
            if (it->first == "codex-appserver:status") return it->second;
        return nullptr;
    }
    std::vector<int> launched_pids() {
        std::vector<int> out;
        for (const auto& l : log.records("pid")) out.push_back(l);
        return out;
    }
};

TEST_F(CodexServiceTest, ConcurrentFirstRequestsStartOneChildWithTheHandshake) {
    auto svc = make_service();
    auto a = std::async(std::launch::async, [&] { return svc->request("echo/a", json::object()); });
    auto b = std::async(std::launch::async, [&] { return svc->request("echo/b", json::object()); });
    ASSERT_TRUE(a.get());
    ASSERT_TRUE(b.get());
    EXPECT_EQ(launched_pids().size(), 1u);
    const auto argv = log.records("argv");
    EXPECT_EQ(argv[0], json({"app-server", "--stdio"}));
    EXPECT_EQ(log.records("env")[0]["CODEX_HOME"], (dir / "codex-home").string());
    EXPECT_EQ(log.records("cwd")[0], (dir / "codex-home").string());
    const auto read = log.read();
    EXPECT_EQ(read[0]["method"], "initialize");
    EXPECT_EQ(read[0]["params"]["clientInfo"], json({{"name", "tarnlex"}, {"title", "Tarnlex"}, {"version", "6.0.3"}}));
    EXPECT_EQ(read[0]["params"]["capabilities"], json({{"experimentalApi", true}, {"requestAttestation", false}}));
    EXPECT_EQ(read[1], json({{"jsonrpc", "2.0"}, {"method", "initialized"}}));
    const json status = svc->status_snapshot();
    EXPECT_TRUE(status["running"]);
    EXPECT_EQ(status["generation"], 1);
    EXPECT_EQ(status["versionNote"], "codex 版本与协议绑定一致（0.150.1）");
    EXPECT_EQ(status["visibility"], "foreground");
    const int pid = status["pid"];
    svc->shutdown_on_exit();
    ASSERT_TRUE(eventually([&] { return process_gone(pid); }));
}

TEST_F(CodexServiceTest, ThreeQuickDeathsStopTheRetriesUntilARestart) {
    auto svc = make_service();
    ASSERT_TRUE(svc->request("echo/a", json::object()));
    // Each child dies at once; the supervisor restarts two and gives up after the third death.
    for (int round = 1; round <= 3; ++round) {
        ASSERT_TRUE(eventually([&] { return static_cast<int>(launched_pids().size()) == round; }));
        ASSERT_TRUE(eventually([&] { return svc->status_snapshot()["generation"] == round; }));
        (void)svc->request("script", {{"answer", false}, {"exit", 2}}, 5s);
    }
    ASSERT_TRUE(eventually([&] { return svc->status_snapshot()["degraded"] == true; }));
    const json status = svc->status_snapshot();
    EXPECT_EQ(status["degradedReason"], "连续 3 次启动后未能稳定运行：app-server 退出（code=Some(2)）");
    EXPECT_EQ(status["consecutiveFailures"], 3);
    EXPECT_EQ(status["restarts"], 2);
    EXPECT_FALSE(status["running"]);
    auto refused = svc->request("echo/b", json::object());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "codex app-server 已停止重试（连续 3 次启动后未能稳定运行：app-server 退出（code=Some(2)））。修好后点「重启」再试。");
    EXPECT_EQ(launched_pids().size(), 3u);

    auto restarted = svc->restart();
    ASSERT_TRUE(restarted) << restarted.error();
    EXPECT_FALSE((*restarted)["degraded"]);
    EXPECT_EQ((*restarted)["consecutiveFailures"], 0);
    EXPECT_TRUE(svc->request("echo/c", json::object()));
    // The exit notice came after the batch that carried the child's end.
    const auto all = events();
    std::size_t exited_batch = all.size(), exit_status = all.size();
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (exited_batch == all.size() && all[i].first == "codex-appserver:batch")
            for (const auto& item : all[i].second["items"])
                if (item["type"] == "exited") exited_batch = i;
        if (exit_status == all.size() && all[i].first == "codex-appserver:status" && all[i].second["lastError"] == "app-server 退出（code=Some(2)）")
            exit_status = i;
    }
    EXPECT_LT(exited_batch, exit_status);
}

TEST_F(CodexServiceTest, FailedStartsCountAndALongLivedChildResetsTheCount) {
    child_env = {{"FAKE_CODEX_INIT", "fail"}};
    auto svc = make_service();
    auto first = svc->request("echo/a", json::object());
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "codex app-server 启动失败：请求 initialize 失败: [-1] not today；stderr: init refused");
    (void)svc->request("echo/a", json::object());
    auto third = svc->request("echo/a", json::object());
    EXPECT_EQ(third.error(), "codex app-server 连续启动失败，已停止重试：请求 initialize 失败: [-1] not today；stderr: init refused");
    EXPECT_EQ(svc->status_snapshot()["degradedReason"], "连续 3 次启动失败：请求 initialize 失败: [-1] not today；stderr: init refused");
    for (int pid : launched_pids()) EXPECT_TRUE(eventually([&] { return process_gone(pid); }));

    // A child that lived long enough (here: any time at all) clears the count when it dies.
    core::remove_child_env_var("FAKE_CODEX_INIT");
    child_env.clear();
    AppServerTimings patient = quick_timings();
    patient.quick_death = 0ms;
    auto fresh = make_service(patient);
    ASSERT_TRUE(fresh->request("echo/a", json::object()));
    fresh->with_state([](CodexServiceState& s) { s.consecutive_failures = 2; });
    (void)fresh->request("script", {{"answer", false}, {"exit", 0}}, 5s);
    ASSERT_TRUE(eventually([&] { return fresh->status_snapshot()["restarts"] == 1; }));
    EXPECT_EQ(fresh->status_snapshot()["consecutiveFailures"], 0);
    EXPECT_EQ(fresh->status_snapshot()["generation"], 2);
}

TEST_F(CodexServiceTest, BatchesOfAnOldGenerationAreDropped) {
    auto svc = make_service();
    ASSERT_TRUE(svc->request("echo/a", json::object()));
    const auto before = events().size();
    ClientEvent request;
    request.kind = ClientEvent::Kind::ServerRequest;
    request.id = RequestId{std::int64_t{5}};
    request.method = "item/commandExecution/requestApproval";
    PumpBatch stale{0, {}};
    stale.items.emplace_back(request);
    EXPECT_FALSE(svc->handle_batch(std::move(stale), 0));
    EXPECT_EQ(events().size(), before);
    EXPECT_FALSE(svc->find_pending_request(RequestId{std::int64_t{5}}));
    PumpBatch current{0, {}};
    current.items.emplace_back(request);
    EXPECT_TRUE(svc->handle_batch(std::move(current), 1));
    EXPECT_TRUE(svc->find_pending_request(RequestId{std::int64_t{5}}));
    const auto batch = events().back();
    EXPECT_EQ(batch.first, "codex-appserver:batch");
    EXPECT_EQ(batch.second["items"][0]["approvalKind"], "commandExecutionDecision");
    EXPECT_TRUE(batch.second["items"][0]["autoDecision"].is_null());
}

TEST_F(CodexServiceTest, NoChildOutlivesTheExitHook) {
    auto svc = make_service();
    ASSERT_TRUE(svc->request("script", {{"stdout", {R"({"jsonrpc":"2.0","method":"x/hello"})"}}}));
    // A grandchild in the child's group goes with it.
    const int pid = svc->status_snapshot()["pid"];
    svc->shutdown_on_exit();
    ASSERT_TRUE(eventually([&] { return process_gone(pid); }));
    auto after = svc->request("echo/a", json::object());
    EXPECT_FALSE(after);
    EXPECT_EQ(launched_pids().size(), 1u);
}

}  // namespace
}  // namespace tarnlex::headless::codex
