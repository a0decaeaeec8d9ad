// The Codex app-server client and service against a scripted stand-in child: pairing, faults,
// the child's own requests, shutdown, and the connection's lifecycle with its supervisor.
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <set>

#include "core/child_env.h"
#include "core/json_utils.h"
#include "database/database.h"
#include "headless/codex/approvals.h"
#include "headless/codex/client.h"
#include "headless/codex/service.h"
#include "headless/codex/threads.h"
#include "support/db_probe.h"
#include "support/eventually.h"
#include "support/process_state.h"
#include "support/temp_dir.h"
#include "support/paths.h"
#include "support/migrated_database.h"

namespace tarnlex::headless::codex {
namespace {

using nlohmann::json;
using tarnlex::testing::eventually;
using tarnlex::testing::TempDir;
using namespace std::chrono_literals;

const std::string kFake = ::tarnlex::testing::fixtures_dir().string() + "/headless/fake_codex_app_server.py";

// Every line the stand-in read, and its launch records, from its log.
struct FakeLog {
    std::filesystem::path path;
    // Each log line is an object, and the key picks the kind of record wanted. Only text up to a
    // newline is parsed, so a line the child is still writing is left for the next call. That lets
    // tests poll the log while the child runs.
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

bool process_gone(int pid) { return !tarnlex::testing::process_running(pid); }

class CodexClientTest : public ::testing::Test {
protected:
    TempDir dir;
    FakeLog log{dir / "log.jsonl"};

    // The log path is set after the caller's variables are taken over, so it replaces one given in
    // env. A test that wants another log changes the returned configuration instead.
    ClientConfig config(core::EnvMap env = {}) {
        ClientConfig c;
        c.program = kFake;
        c.env = std::move(env);
        c.env["FAKE_CODEX_LOG"] = log.path.string();
        return c;
    }
    // ASSERT cannot be used in a function that returns a value, so a failed start is recorded here
    // and gives nullptr. Callers must assert on the pointer before using it.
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
        // The minute is counted anew for each event: it limits the silence between two events, not
        // the whole wait. The Exited event is itself part of the result. While the child lives and
        // is quiet this blocks, so tests end the child first.
        while (q->receive(e, std::chrono::steady_clock::now() + 1min) == EventQueue::Pop::Item) {
            out.push_back(e);
            if (e.kind == ClientEvent::Kind::Exited) break;
        }
        return out;
    }
};

// A refusal is said in one sentence: the list of every method the server knows stays out, and a
// long message is cut at a character's start.
TEST_F(CodexClientTest, RefusalsAreOneSentence) {
    auto client = start(config());
    ASSERT_TRUE(client);
    std::string names;
    // At twelve or more characters a name, the list runs to over 3,000 characters.
    for (int i = 0; i < 250; ++i) names += fmt::format("`method/{}`, ", i);
    const struct {
        std::string message;
        std::string shown;
    } refusals[] = {
        {"Invalid request: unknown variant `thread/rollback`, expected one of " + names, "Invalid request: unknown variant `thread/rollback`"},
        {"first line\nsecond line", "first line"},
        {std::string(199, 'a') + "é" + "tail", std::string(199, 'a') + "…"},
    };
    int id = 1;
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.shown);
        json reply = {{"jsonrpc", "2.0"}, {"id", id++}, {"error", {{"code", -32600}, {"message", r.message}}}};
        auto refused = client->request("script", {{"stdout", {reply.dump()}}, {"answer", false}});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().display(), "Codex 拒绝了请求 script（-32600）：" + r.shown);
    }
}

TEST_F(CodexClientTest, PairsAnswersAndSurvivesBadAnswers) {
    auto client = start(config());
    ASSERT_TRUE(client);
    // This request takes id 1, which is why the scripted answer below is written for id 2. A
    // request added between them would break that pairing.
    auto first = client->request("echo/a", {{"x", 1}});
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ((*first)["params"]["x"], 1);
    // An answer whose error is a plain string still ends its waiter.
    auto plain = client->request("script", {{"stdout", {R"({"jsonrpc":"2.0","id":2,"error":"boom"})"}}, {"answer", false}});
    // A plain string has no code, so the client supplies -32603 itself and reports the answer as
    // an ordinary Rpc error. The waiter ends at once and does not sit out its time limit.
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().kind, ClientError::Kind::Rpc);
    EXPECT_TRUE(plain.error().display().starts_with("Codex 拒绝了请求 script（-32603）：无法解析的 error 对象: ")) << plain.error().display();
    // An oversized line, noise and an answer nobody waits for are dropped; reading goes on.
    auto noisy = client->request("script", {{"stdout", {std::string(kMaxLineBytes + 1, 'x'), "plain noise",
                                                        R"({"jsonrpc":"2.0","id":999,"result":{}})"}}});
    // The script was not told to withhold its own answer, so this request succeeds only if its
    // answer is still found among the dropped lines. The first of them is one byte over the limit.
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
    // One id for each of the five requests: echo/a, the two scripts, hold and release. The hold
    // that timed out used up 4, and release went out as 5, so a late answer to 4 cannot match a
    // newer request.
    EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
    // The unrecognized line reached the events unchanged.
    client->kill();
    // Events wait in the queue, so they can be collected after the kill, which also provides the
    // Exited event that ends the collecting.
    bool noise = false;
    for (const auto& e : events_until_exit(*client)) noise |= e.kind == ClientEvent::Kind::Unrecognized && e.text == "plain noise";
    EXPECT_TRUE(noise);
}

TEST_F(CodexClientTest, ADyingChildAnswersEveryWaiterWithItsStderrTail) {
    auto client = start(config());
    ASSERT_TRUE(client);
    // Each request blocks until it is answered, so the two that must wait at the same time need
    // threads of their own.
    auto a = std::async(std::launch::async, [&] { return client->request("hold", json::object()); });
    auto b = std::async(std::launch::async, [&] { return client->request("hold", json::object()); });
    // Both requests must have reached the child before it is told to exit. One sent later would
    // find the connection ended and get the other message, the one checked for echo/late below.
    ASSERT_TRUE(eventually([&] { return log.read().size() == 2; }));
    (void)client->request("script", {{"stderr", {"boom one", "boom two"}}, {"answer", false}, {"exit", 1}});
    for (auto* f : {&a, &b}) {
        auto r = f->get();
        ASSERT_FALSE(r);
        // No answer came from the child, yet the waiter gets an error with an rpc part: the client
        // makes one with code -32099. Its text names the method that was waiting and joins the
        // last stderr lines with " | ".
        ASSERT_TRUE(r.error().rpc);
        EXPECT_EQ(r.error().rpc->code, -32099);
        EXPECT_EQ(r.error().display(), "Codex 拒绝了请求 hold（-32099）：codex app-server 在 `hold` 完成前退出（exit code: Some(1)）；最近 stderr: boom one | boom two");
    }
    // Later requests fail at once without writing anything.
    auto late = client->request("echo/late", json::object());
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().display(), "codex app-server 已退出（exit code: Some(1)）；最近 stderr:\nboom one\nboom two");
    EXPECT_FALSE(client->is_alive());
}

TEST_F(CodexClientTest, ServerRequestsAnsweredOnceReusedIdsAndTheDeadline) {
    auto client = start(config());
    ASSERT_TRUE(client);
    // Two requests under one id: the first is refused at once; the string id is answered by us.
    ASSERT_TRUE(client->request("script", {{"stdout", {R"({"jsonrpc":"2.0","id":"s1","method":"a/first","params":{}})",
                                                       R"({"jsonrpc":"2.0","id":"s1","method":"a/second","params":{}})"}}}));
    // The id is used up by the first successful respond. The same call again finds nothing to
    // answer, so the child cannot receive two results for one request.
    ASSERT_TRUE(client->respond(RequestId{std::string("s1")}, {{"fine", true}}));
    auto twice = client->respond(RequestId{std::string("s1")}, {{"fine", true}});
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().display(), "反向请求 s1 不存在或已被应答");
    ASSERT_TRUE(client->request("echo/sync", json::object()));
    // The client's own requests and notifications carry a "method" and its answers do not, which
    // is how the two are told apart in the log.
    std::vector<json> answers;
    for (const auto& m : log.read())
        if (!m.contains("method")) answers.push_back(m);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0]["id"], "s1");
    EXPECT_EQ(answers[0]["error"]["code"], -32603);
    EXPECT_EQ(answers[0]["error"]["message"], "request id reused before the previous `a/first` was answered");
    EXPECT_EQ(answers[1], json({{"jsonrpc", "2.0"}, {"id", "s1"}, {"result", {{"fine", true}}}}));
    client->kill();
    // Reduces the events to the child's requests and their time-outs, in order. The refused
    // a/first still appears as a request, and its refusal gives no timedOut entry.
    auto kinds = [&](AppServerClient& c) {
        std::vector<std::string> out;
        for (const auto& e : events_until_exit(c))
            if (e.kind == ClientEvent::Kind::ServerRequest) out.push_back("request " + e.method);
            else if (e.kind == ClientEvent::Kind::ReverseTimedOut) out.push_back("timedOut " + e.method);
        return out;
    };
    EXPECT_EQ(kinds(*client), (std::vector<std::string>{"request a/first", "request a/second"}));

    // Nobody answers 7: the deadline does, after its request was handed on, and a later answer is refused.
    FakeLog late_log{dir / "late.jsonl"};
    // A second child with a log of its own, so that the answers counted below are not mixed with
    // those the first child read.
    auto c = config();
    c.env["FAKE_CODEX_LOG"] = late_log.path.string();
    c.server_request_timeout = 1ms;
    auto late = start(c);
    ASSERT_TRUE(late);
    ASSERT_TRUE(late->request("script", {{"stdout", {R"({"jsonrpc":"2.0","id":7,"method":"b/ask"})"}}}));
    // The deadline runs on its own in the client, so the test waits until its answer to id 7
    // stands in the child's log before trying to answer late.
    ASSERT_TRUE(eventually([&] {
        for (const auto& m : late_log.read())
            if (m.value("id", json()) == 7) return true;
        return false;
    }));
    // The deadline has already taken the entry for 7, so this answer is refused and never written.
    // The sync and the count below confirm that the child read a single one.
    EXPECT_FALSE(late->respond(RequestId{std::int64_t{7}}, json::object()));
    ASSERT_TRUE(late->request("echo/sync", json::object()));
    std::vector<json> timed_out;
    for (const auto& m : late_log.read())
        if (!m.contains("method")) timed_out.push_back(m);
    ASSERT_EQ(timed_out.size(), 1u);
    EXPECT_EQ(timed_out[0]["error"], json({{"code", -32000}, {"message", "client did not answer `b/ask` within 1ms; auto-rejected"}}));
    late->kill();
    // The order matters to whoever handles the events: the request is handed on before its
    // time-out, even with a deadline of 1 ms, so a time-out always refers to a request already
    // seen.
    EXPECT_EQ(kinds(*late), (std::vector<std::string>{"request b/ask", "timedOut b/ask"}));
}

TEST_F(CodexClientTest, ShutdownKillsAChildThatIgnoresItsClosedStdin) {
    auto client = start(config({{"FAKE_CODEX_IGNORE_EOF", "1"}}));
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->request("echo/x", json::object()));
    // The pid is taken while the child is known to run, to check afterwards that this very process
    // has gone.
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
    // Events outlive a test while a connection's last thread lets go of its service.
    struct Recorder {
        // Events are emitted from the service's threads while the test reads them, so both sides
        // take this lock.
        std::mutex mu;
        std::vector<std::pair<std::string, json>> seen;
    };
    std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
    core::EnvMap child_env;

    // Null unless a derived fixture opens one before make_service, which hands it to the service.
    std::shared_ptr<database::Database> db;

    std::shared_ptr<CodexAppServerService> make_service(AppServerTimings t = quick_timings()) {
        for (const auto& [k, v] : child_env) core::set_child_env_var(k, v);
        core::set_child_env_var("FAKE_CODEX_LOG", log.path.string());
        AppServerDeps deps;
        deps.custom_path = [] { return std::optional<std::string>(kFake); };
        deps.proxy_env = [] { return core::EnvMap{}; };
        deps.db = db;
        // The recorder is captured by value as a shared pointer. Capturing the fixture instead
        // would leave a late event writing into a test object that is already destroyed.
        deps.emit = [rec = rec](std::string_view name, json payload) {
            std::lock_guard lock(rec->mu);
            rec->seen.emplace_back(std::string(name), std::move(payload));
        };
        auto s = std::make_shared<CodexAppServerService>(dir / "codex-home", deps, t);
        // No child is started yet as far as the tests rely on it: the first request brings one up,
        // and later ones share it.
        s->start_background();
        return s;
    }
    // The overrides are process-wide and would reach children of later tests. Only names still in
    // child_env are removed, so a test that empties the map has to remove its variables itself.
    void TearDown() override {
        for (const auto& [k, v] : child_env) core::remove_child_env_var(k);
        core::remove_child_env_var("FAKE_CODEX_LOG");
    }
    static AppServerTimings quick_timings() {
        AppServerTimings t;
        // The pause before a restart is cut to 1 ms, so tests that let the supervisor restart a
        // child do not wait for it.
        t.restart_backoff = 1ms;
        return t;
    }
    // Gives a copy made under the lock, so a test can walk through it while the service goes on
    // emitting.
    std::vector<std::pair<std::string, json>> events() {
        std::lock_guard lock(rec->mu);
        return rec->seen;
    }
    json last_status() {
        std::lock_guard lock(rec->mu);
        for (auto it = rec->seen.rbegin(); it != rec->seen.rend(); ++it)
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
    // Neither request finds a child running. Either may be the one to start it; the other must
    // wait for that same start and not launch a second.
    auto a = std::async(std::launch::async, [&] { return svc->request("echo/a", json::object()); });
    auto b = std::async(std::launch::async, [&] { return svc->request("echo/b", json::object()); });
    ASSERT_TRUE(a.get());
    ASSERT_TRUE(b.get());
    EXPECT_EQ(launched_pids().size(), 1u);
    const auto argv = log.records("argv");
    EXPECT_EQ(argv[0], json({"app-server", "--stdio"}));
    EXPECT_EQ(log.records("env")[0]["CODEX_HOME"], (dir / "codex-home").string());
    EXPECT_EQ(log.records("cwd")[0], (dir / "codex-home").string());
    // The first two lines are the handshake, whichever request came first: initialize, then the
    // initialized notification, which has no id and expects no answer. Requests sent before it
    // would show up here.
    const auto read = log.read();
    EXPECT_EQ(read[0]["method"], "initialize");
    EXPECT_EQ(read[0]["params"]["clientInfo"], json({{"name", "tarnlex"}, {"title", "Tarnlex"}, {"version", "6.0.3"}}));
    EXPECT_EQ(read[0]["params"]["capabilities"], json({{"experimentalApi", true}, {"requestAttestation", false}}));
    EXPECT_EQ(read[1], json({{"jsonrpc", "2.0"}, {"method", "initialized"}}));
    const json status = to_json(svc->status_snapshot());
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
        // The launch record shows only that a process has started. Waiting for the generation as
        // well makes sure the service has taken it on, so the script ends the new child and not
        // the one before it. Round 1 uses the child that echo/a started.
        ASSERT_TRUE(eventually([&] { return static_cast<int>(launched_pids().size()) == round; }));
        ASSERT_TRUE(eventually([&] { return to_json(svc->status_snapshot())["generation"] == round; }));
        (void)svc->request("script", {{"answer", false}, {"exit", 2}}, 5s);
    }
    ASSERT_TRUE(eventually([&] { return to_json(svc->status_snapshot())["degraded"] == true; }));
    const json status = to_json(svc->status_snapshot());
    EXPECT_EQ(status["degradedReason"], "连续 3 次启动后未能稳定运行：app-server 退出（code=Some(2)）");
    EXPECT_EQ(status["consecutiveFailures"], 3);
    // Three launches are the first one and two restarts. The third death reaches the limit of
    // three failures, so no fourth child follows.
    EXPECT_EQ(status["restarts"], 2);
    EXPECT_FALSE(status["running"]);
    // While degraded, a request is refused with the reason and starts nothing: the number of
    // launches stays at three. Only restart() clears the state and the count.
    auto refused = svc->request("echo/b", json::object());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "codex app-server 已停止重试（连续 3 次启动后未能稳定运行：app-server 退出（code=Some(2)））。修好后点「重启」再试。");
    EXPECT_EQ(launched_pids().size(), 3u);

    auto restarted = svc->restart();
    ASSERT_TRUE(restarted) << restarted.error();
    EXPECT_FALSE(restarted->degraded);
    EXPECT_EQ(restarted->consecutive_failures, 0u);
    EXPECT_TRUE(svc->request("echo/c", json::object()));
    // The exit notice came after the batch that carried the child's end.
    const auto all = events();
    // The list's size stands for "not found yet", and only the first hit of each kind is kept. If
    // no batch carried the exit, the first index stays at the size and the comparison fails.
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
    EXPECT_EQ(first.error(), "codex app-server 启动失败：Codex 拒绝了请求 initialize（-1）：not today；stderr: init refused");
    (void)svc->request("echo/a", json::object());
    // Each request after a failed start tries again. The third failure in a row reaches the limit,
    // so its message already says that retrying has stopped, where the first reported just the
    // failed start.
    auto third = svc->request("echo/a", json::object());
    EXPECT_EQ(third.error(), "codex app-server 连续启动失败，已停止重试：Codex 拒绝了请求 initialize（-1）：not today；stderr: init refused");
    EXPECT_EQ(to_json(svc->status_snapshot())["degradedReason"], "连续 3 次启动失败：Codex 拒绝了请求 initialize（-1）：not today；stderr: init refused");
    // A child whose handshake failed must not be left running: each of them has to be gone.
    for (int pid : launched_pids()) EXPECT_TRUE(eventually([&] { return process_gone(pid); }));

    // A child that lived long enough (here: any time at all) clears the count when it dies.
    core::remove_child_env_var("FAKE_CODEX_INIT");
    // TearDown goes by this map. The variable was removed by name just before, since nothing would
    // remove it once the map is empty.
    child_env.clear();
    AppServerTimings patient = quick_timings();
    // No life is shorter than 0 ms, so no death counts as a quick one.
    patient.quick_death = 0ms;
    auto fresh = make_service(patient);
    ASSERT_TRUE(fresh->request("echo/a", json::object()));
    // Puts the count one short of the limit. If this exit counted as a failure it would be the
    // third and end the retries; instead the count goes to 0 and the child is restarted as
    // generation 2.
    fresh->with_state([](CodexServiceState& s) { s.consecutive_failures = 2; });
    (void)fresh->request("script", {{"answer", false}, {"exit", 0}}, 5s);
    // The restart count is polled and not the launches, because the log also holds the launches of
    // the first service in this test.
    ASSERT_TRUE(eventually([&] { return to_json(fresh->status_snapshot())["restarts"] == 1; }));
    EXPECT_EQ(to_json(fresh->status_snapshot())["consecutiveFailures"], 0);
    EXPECT_EQ(to_json(fresh->status_snapshot())["generation"], 2);
}

TEST_F(CodexServiceTest, BatchesOfAnOldGenerationAreDropped) {
    auto svc = make_service();
    ASSERT_TRUE(svc->request("echo/a", json::object()));
    const auto before = events().size();
    // A request built by hand and fed straight to handle_batch, so the test decides which
    // generation it claims to come from.
    ClientEvent request;
    request.kind = ClientEvent::Kind::ServerRequest;
    request.id = RequestId{std::int64_t{5}};
    request.method = "item/commandExecution/requestApproval";
    PumpBatch stale{0, {}};
    stale.items.emplace_back(request);
    // The live child is generation 1 and this batch is passed as 0. It must leave no trace: no
    // event goes out and no request is left pending, since an answer to it would reach a different
    // child.
    EXPECT_FALSE(svc->handle_batch(std::move(stale), 0));
    EXPECT_EQ(events().size(), before);
    EXPECT_FALSE(svc->find_pending_request(RequestId{std::int64_t{5}}));
    PumpBatch current{0, {}};
    current.items.emplace_back(request);
    // The same request passed as generation 1 is taken in, so the refusal above was due to the
    // generation alone.
    EXPECT_TRUE(svc->handle_batch(std::move(current), 1));
    EXPECT_TRUE(svc->find_pending_request(RequestId{std::int64_t{5}}));
    const auto batch = events().back();
    EXPECT_EQ(batch.first, "codex-appserver:batch");
    EXPECT_EQ(batch.second["items"][0]["approvalKind"], "commandExecutionDecision");
    // This fixture gives the service no database, so there is no rule that could decide, and the
    // request stays with the user.
    EXPECT_TRUE(batch.second["items"][0]["autoDecision"].is_null());
}

TEST_F(CodexServiceTest, NoChildOutlivesTheExitHook) {
    auto svc = make_service();
    ASSERT_TRUE(svc->request("script", {{"stdout", {R"({"jsonrpc":"2.0","method":"x/hello"})"}}}));
    // A grandchild in the child's group goes with it.
    const int pid = to_json(svc->status_snapshot())["pid"];
    svc->shutdown_on_exit();
    ASSERT_TRUE(eventually([&] { return process_gone(pid); }));
    // The exit hook is final: a request after it fails and does not bring up a new child, so the
    // count of launches stays at one.
    auto after = svc->request("echo/a", json::object());
    EXPECT_FALSE(after);
    EXPECT_EQ(launched_pids().size(), 1u);
}

// The approvals on a real database file and the stand-in child.
class CodexApprovalTest : public CodexServiceTest {
protected:
    std::shared_ptr<CodexAppServerService> svc;
    void SetUp() override {
        auto opened = ::tarnlex::testing::open_migrated_database(dir / "sessions.db");
        ASSERT_TRUE(opened) << opened.error().display();
        // The database must be in place before make_service, which copies the pointer into the
        // service's dependencies.
        db = *opened;
        svc = make_service();
        // Brings the child up here, so that a failing start is reported in the set-up and not in
        // the middle of an approval.
        ASSERT_TRUE(svc->request("echo/up", json::object()));
    }
    void TearDown() override {
        // The service is shut down while the overrides are still set; the base class removes them
        // afterwards.
        svc->shutdown_on_exit();
        CodexServiceTest::TearDown();
    }
    // The child asks for a command's approval; the answer it read when a rule answered, none when
    // the request was put to the user. The batch carrying the request is emitted only once the
    // intake is done with it (hit counted, or the request pending).
    std::optional<json> ask(const std::string& id, const std::string& command, const std::string& cwd) {
        const json request = {{"jsonrpc", "2.0"}, {"id", id}, {"method", "item/commandExecution/requestApproval"},
                              {"params", {{"threadId", "t1"}, {"command", command}, {"cwd", cwd}}}};
        EXPECT_TRUE(svc->request("script", {{"stdout", {core::dump_json(request)}}}));
        std::optional<json> item;
        // The lambda stores the item as well as testing for it, so the value used below is the one
        // that ended the wait.
        EXPECT_TRUE(eventually([&] { return (item = request_item(id)).has_value(); }));
        if (!item || (*item)["autoDecision"].is_null()) {
            EXPECT_TRUE(svc->find_pending_request(RequestId{id}));
            return std::nullopt;
        }
        // The batch may be out before the child has logged the answer, so this is waited for
        // separately.
        EXPECT_TRUE(eventually([&] { return answer_to(id).has_value(); }));
        return answer_to(id);
    }
    // The request's item in the emitted batches.
    std::optional<json> request_item(const std::string& id) {
        for (const auto& [name, payload] : events())
            if (name == "codex-appserver:batch")
                for (const auto& item : payload["items"])
                    if (item["type"] == "request" && item["id"] == id) return item;
        return std::nullopt;
    }
    // The test's ids are strings and the client numbers its own requests, so the two cannot be
    // confused. A message without an id gives null and matches nothing.
    std::optional<json> answer_to(const std::string& id) {
        for (const auto& m : log.read())
            if (m.value("id", json()) == id && !m.contains("method")) return m;
        return std::nullopt;
    }
    // Writes the row directly, without the checks of create_approval_rule. The values are pasted
    // into the statement as they are, so they must not contain a single quote.
    void rule(const std::string& prefix, const std::string& cwd, bool enabled = true, const std::string& decision = "allow") {
        tarnlex::testing::exec_sql(*db, fmt::format("INSERT INTO codex_approval_rules (command_prefix, cwd, decision, enabled) "
                                                    "VALUES ('{}', '{}', '{}', {})",
                                                    prefix, cwd, decision, enabled ? 1 : 0));
    }
};

TEST_F(CodexApprovalTest, RulesAnswerOnlyWhatTheyCover) {
    rule("git status", "/work", false);
    // "/work/application" begins with the text "/work/app" but is not inside that folder. Folders
    // must be compared by whole components, or this rule would answer a1.
    rule("git", "/work/app");
    EXPECT_FALSE(ask("a1", "git status -s", "/work/application"));    // disabled, and a sibling folder
    rule("npm test", "/work");
    // The command does begin with the allowed "npm test", but more follows behind &&. A rule
    // speaks for one command, so the whole line goes to the user.
    EXPECT_FALSE(ask("a2", "npm test && rm -rf ~", "/work"));          // something chained after it
    EXPECT_FALSE(ask("a3", "bash -lc 'npm test; curl x'", "/work"));   // a wrapper is always asked
    rule("git status", "");
    // Two spaces and a subfolder still match. An empty cwd covers any folder, so both "git status"
    // anywhere and "git" in /work/app apply. The longer prefix wins over the narrower folder, as
    // the hit counts below show.
    auto answered = ask("a4", "git  status -s", "/work/app/src");
    ASSERT_TRUE(answered);
    EXPECT_EQ((*answered)["result"], json({{"decision", "accept"}}));
    // The most specific of the two matching rules answered, and counted the hit.
    EXPECT_EQ(tarnlex::testing::scalar_text(*db, "SELECT hit_count FROM codex_approval_rules WHERE command_prefix = 'git status' AND cwd = ''"), "1");
    EXPECT_EQ(tarnlex::testing::scalar_text(*db, "SELECT hit_count FROM codex_approval_rules WHERE command_prefix = 'git'"), "0");
    const auto auto_item = request_item("a4");
    ASSERT_TRUE(auto_item);
    EXPECT_EQ((*auto_item)["autoDecision"]["commandPrefix"], "git status");
    EXPECT_EQ((*auto_item)["autoDecision"]["decision"], "allow");

    // A rule made from a pending request applies to the very next one.
    auto made = create_approval_rule(*svc, *db, "a1", codex_config::ApprovalDecision::AllowForSession, std::nullopt, false);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->command_prefix, "git status");
    EXPECT_EQ(made->cwd, "/work/application");
    // Extra spaces are folded, so this is the same prefix in the same folder. The existing rule is
    // updated, with its id kept and its decision turned to deny, and no second one is made.
    auto again = create_approval_rule(*svc, *db, "a1", codex_config::ApprovalDecision::Deny, std::string("git   status"), false);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, made->id);
    EXPECT_EQ(again->decision, "deny");
    // The allowing rule for "git status" in any folder also fits this command. The one for
    // /work/application is more specific and denies, so the answer is decline.
    auto next = ask("a5", "git status", "/work/application/x");
    ASSERT_TRUE(next);
    EXPECT_EQ((*next)["result"], json({{"decision", "decline"}}));
    // Refusals, and the request stays pending.
    EXPECT_EQ(create_approval_rule(*svc, *db, "a1", codex_config::ApprovalDecision::Allow, std::string("git push"), false).error(),
              "前缀「git push」不是这条命令的开头，请改一下");
    // A wrapper's opening words say nothing about the command inside it, so no rule can be built
    // on "bash -lc", even though a3 does begin with it.
    EXPECT_EQ(create_approval_rule(*svc, *db, "a3", codex_config::ApprovalDecision::Allow, std::string("bash -lc"), false).error().empty(), false);
    EXPECT_EQ(create_approval_rule(*svc, *db, "zz", codex_config::ApprovalDecision::Allow, std::nullopt, false).error(),
              "这条审批已不在待应答表里（可能已超时），无法据此建规则");
    // An unknown id is no error for deleting or switching: the call succeeds and gives false,
    // where true means a row was found.
    EXPECT_EQ(delete_approval_rule(*db, 99999), false);
    EXPECT_EQ(set_approval_rule_enabled(*db, 99999, true), false);
    EXPECT_EQ(delete_approval_rule(*db, made->id), true);
}

TEST_F(CodexApprovalTest, DecisionsSweepAndTheRaceEndWithOneAnswer) {
    EXPECT_FALSE(ask("d1", "make", "/w"));
    auto sent = approval_decide(*svc, "d1", codex_config::ApprovalDecision::Allow, std::nullopt);
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(sent->status, "sent");
    ASSERT_TRUE(eventually([&] { return answer_to("d1").has_value(); }));
    // Deciding a request that is already answered is a normal outcome with the status "gone" and
    // not an error, since the user may simply come too late.
    auto gone = approval_decide(*svc, "d1", codex_config::ApprovalDecision::Deny, std::nullopt);
    ASSERT_TRUE(gone);
    EXPECT_EQ(to_json(*gone), nlohmann::ordered_json({{"status", "gone"}, {"method", nullptr}}));
    // JSON true is neither a number nor a string, so it is refused before any lookup. Finding the
    // text at position 0 means the message starts with it.
    EXPECT_EQ(approval_decide(*svc, true, codex_config::ApprovalDecision::Deny, std::nullopt).error().rfind("反向请求 id 形状不对（应为 number 或 string）: true", 0), 0u);

    // The sweep answers at 300 s, with -32001 for a request that is no approval.
    EXPECT_FALSE(ask("d2", "make", "/w"));
    ASSERT_TRUE(svc->request("script", {{"stdout", {R"({"jsonrpc":"2.0","id":"q1","method":"x/question","params":{}})"}}}));
    ASSERT_TRUE(eventually([&] { return svc->find_pending_request(RequestId{std::string("q1")}).has_value(); }));
    // The sweep takes the time as an argument, so the 300 s limit is tried without waiting: at 299
    // s nothing is due, at 301 s both d2 and q1 are.
    const auto now = std::chrono::steady_clock::now();
    EXPECT_EQ(sweep_pending_once(*svc, now + 299s), 0u);
    EXPECT_EQ(sweep_pending_once(*svc, now + 301s), 2u);
    ASSERT_TRUE(eventually([&] { return answer_to("q1").has_value() && answer_to("d2").has_value(); }));
    // An approval is ended with a regular result, "cancel", which the child understands as a
    // decision. A request of another kind has no such value, so it gets an error.
    EXPECT_EQ((*answer_to("d2"))["result"], json({{"decision", "cancel"}}));
    EXPECT_EQ((*answer_to("q1"))["error"], json({{"code", -32001}, {"message", "客户端在 300 秒内未应答 x/question"}}));
    EXPECT_EQ(approval_decide(*svc, "d2", codex_config::ApprovalDecision::Allow, std::nullopt)->status, "gone");

    // The user and the sweep at once: exactly one answer reaches the child.
    EXPECT_FALSE(ask("d3", "make", "/w"));
    // Either side may win, so the user's result is not checked. What must hold is that taking the
    // request out of the table succeeds for one of them only.
    auto user = std::async(std::launch::async, [&] { return approval_decide(*svc, "d3", codex_config::ApprovalDecision::Allow, std::nullopt); });
    sweep_pending_once(*svc, std::chrono::steady_clock::now() + 301s);
    (void)user.get();
    // After this round trip any answer written before it is in the child's log, so a second one
    // would be counted too.
    ASSERT_TRUE(svc->request("echo/sync", json::object()));
    int answers = 0;
    for (const auto& m : log.read()) answers += m.value("id", json()) == "d3" && !m.contains("method");
    EXPECT_EQ(answers, 1);
    // Having nothing to send is reported before the id is looked up: d3 is gone in both calls, but
    // only the second says so.
    EXPECT_EQ(respond_approval(*svc, "d3", std::nullopt, std::nullopt, std::nullopt).error(), "必须提供 result 或 errorMessage 之一");
    EXPECT_EQ(respond_approval(*svc, "d3", std::nullopt, std::nullopt, std::string("no")).error(), "反向请求 d3 不在待应答表里");
}

TEST_F(CodexApprovalTest, ThreadTableEvictionOverrideRetryAndVisibility) {
    // Eviction: a detached thread goes first, whatever its age; then the one seen longest ago.
    for (int i = 0; i < 64; ++i) register_thread(*svc, "t" + std::to_string(i));
    // The table is full with 64 threads. t40 is neither the oldest nor the newest, so its removal
    // shows that being detached counts before age. new1 then pushes out t40, and new2 pushes out
    // t1, because t0 has just been refreshed.
    ASSERT_TRUE(set_thread_visibility(*svc, "t40", ThreadVisibility::Detached));
    register_thread(*svc, "t0");  // refreshed: no longer the oldest
    register_thread(*svc, "new1");
    register_thread(*svc, "new2");
    // The ids are copied out inside with_state, so the loop below, which calls back into the
    // service, does not run on the table itself.
    auto ids = svc->with_state([](CodexServiceState& s) {
        std::set<std::string> out;
        for (const auto& [id, e] : s.threads) out.insert(id);
        return out;
    });
    EXPECT_EQ(ids.size(), kMaxThreads);
    EXPECT_FALSE(ids.contains("t40"));
    EXPECT_FALSE(ids.contains("t1"));
    EXPECT_TRUE(ids.contains("t0"));
    // The fold reaches the live pump; forgetting an unknown thread changes nothing.
    for (const auto& id : ids) ASSERT_TRUE(set_thread_visibility(*svc, id, ThreadVisibility::Minimized));
    // Each thread in the table is minimized by now, so the combined level is too. The pump reads
    // it through the connection's shared settings, and the status reports the same.
    EXPECT_EQ(svc->connection()->pump_settings->level(), 2);
    EXPECT_EQ(to_json(svc->status_snapshot())["visibility"], "minimized");
    EXPECT_EQ(forget_thread(*svc, "nope"), false);
    // Changing the visibility of an unknown thread is an error, while forgetting one just gives
    // false. An id made up of blanks is refused as empty in either case of spacing, as the next
    // check shows.
    EXPECT_EQ(set_thread_visibility(*svc, "nope", ThreadVisibility::Foreground).error(),
              "线程 nope 不在活跃表里（尚未 start/resume，或已被 forget）");
    EXPECT_EQ(forget_thread(*svc, "  ").error(), "参数 threadId 不能为空");

    // The override goes with the start; the stand-in accepts it here.
    const ConfigOverride o{"mcp_servers.tarnlex.env.TARNLEX_SESSION_ID", "s-1"};
    auto started = thread_start(*svc, json{{"cwd", "/w"}}, o);
    ASSERT_TRUE(started) << started.error();
    const std::string tid = *thread_id_of(*started);
    // thread_start returns after the child has answered, so the last line in the log is its
    // request. The override travels as one entry whose dotted key is kept whole, not as nested
    // objects.
    const json sent = log.read().back();
    EXPECT_EQ(sent["params"]["config"], json({{"mcp_servers.tarnlex.env.TARNLEX_SESSION_ID", "s-1"}}));
    // The thread returned by the child is in the table and remembers that its override was
    // accepted.
    svc->with_state([&](CodexServiceState& s) {
        for (const auto& [id, e] : s.threads)
            if (id == tid) {
                EXPECT_TRUE(e.config_override);
            }
    });
    // Params whose config already holds the key go unchanged and remember no override.
    auto kept = thread_start(*svc, json{{"config", {{o.key, "mine"}}}}, o);
    ASSERT_TRUE(kept);
    EXPECT_EQ(log.read().back()["params"]["config"][o.key], "mine");
}

TEST_F(CodexServiceTest, ARefusedOverrideIsRetriedWithoutIt) {
    child_env = {{"FAKE_CODEX_REJECT_CONFIG", "1"}};
    auto svc = make_service();
    const ConfigOverride o{"mcp_servers.tarnlex.env.TARNLEX_SESSION_ID", "s-1"};
    // The id given as an argument replaces the "threadId" in the parameters, so the child is asked
    // for thr_9 and not for "other".
    auto resumed = thread_resume(*svc, "thr_9", json{{"threadId", "other"}, {"modelProvider", "openai"}}, o);
    ASSERT_TRUE(resumed) << resumed.error();
    const auto read = log.read();
    ASSERT_GE(read.size(), 2u);
    // Two requests went out: the next to last still had the override, and the last is the retry.
    // In the retry "config" is missing altogether and not left empty, while the caller's
    // modelProvider is kept.
    EXPECT_TRUE(read[read.size() - 2]["params"].contains("config"));
    EXPECT_EQ(read.back()["params"], json({{"threadId", "thr_9"}, {"modelProvider", "openai"}}));
    // The refused attempt leaves no entry of its own. The one thread is registered under the id
    // asked for and records no override, because the child runs without it.
    svc->with_state([&](CodexServiceState& s) {
        ASSERT_EQ(s.threads.size(), 1u);
        EXPECT_EQ(s.threads[0].first, "thr_9");
        EXPECT_FALSE(s.threads[0].second.config_override);
    });
    svc->shutdown_on_exit();
}

}  // namespace
}  // namespace tarnlex::headless::codex
