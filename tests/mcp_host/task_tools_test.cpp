// The project task tools through POST /mcp-rpc: listing and scanning, the resolution of an
// intent, an id or a command to one task against a fixture project, and the start the page
// acknowledges (started, refused, never answered, answered late or twice).
#include <gtest/gtest.h>

#include <cstdio>
#include <future>

#include "mcp_host/answer_probe.h"
#include "mcp_host/page_script.h"
#include "mcp_host/task_tools.h"
#include "mcp_host/tools_fixture.h"
#include "project_task/runtime.h"
#include "startup/app_state.h"
#include "support/eventually.h"

namespace tarnlex::mcp_host {
namespace {

namespace fs = std::filesystem;
namespace pt = project_task;
using json = nlohmann::json;
using testing::failure;
using testing::ScriptedPage;
using testing::ToolsFixture;
using StartProbe = testing::AnswerProbe<ToolOutcome>;

// Never reached in a test: a wait this long only ends by something else ending the start.
constexpr auto kWaitsForever = std::chrono::hours(1);
// A start that times out, loses its caller or is ended by the exit answers with this same note, so
// the tests below compare all three endings with one text.
constexpr std::string_view kUnansweredNote =
    "已请求启动，但未在超时内收到前端就绪回执（可能主窗口未聚焦 / 事件丢失）。请在 Tarnlex 侧边栏查看该任务是否已在跑。";

// Adds a real project folder and shortcuts for storing tasks to the tools fixture. The folder has
// to exist on disk because the scan answers notfound for a path that is not a directory.
struct TaskFixture : ToolsFixture {
    std::string project;
    TaskFixture() {
        fs::create_directories(home.path() / "app");
        project = (home.path() / "app").string();
    }
    // Stores a task straight through the store, not through a tool, so a test can set up state
    // without starting anything. An empty path means the fixture's own project; a given path puts
    // the task in another one.
    pt::ProjectTask task(const std::string& name, const std::string& command, std::optional<std::uint16_t> port = std::nullopt,
                         std::optional<std::string> source = std::nullopt, const std::string& path = "") {
        auto made = pt::create(*host.state->db, {path.empty() ? project : path, name, command, std::nullopt, std::nullopt, port, source});
        EXPECT_TRUE(made) << (made ? "" : made.error().display());
        return *made;
    }
    // Returns the whole envelope, so refusals can be compared as well as answers. It overwrites
    // project_path in the arguments, which is why a call that must lack the path goes through
    // call() directly.
    json resolve(json args) {
        args["project_path"] = project;
        return call("resolve_and_start_task", args);
    }
    // Counts the fixture project's tasks only, so a task stored under another path does not change
    // it.
    std::size_t stored() { return pt::list_for_project(*host.state->db, project)->size(); }
};

TEST(TaskIntent, KindsFillersAndScores) {
    // An intent with no kind word gives nullopt. Normalizing lowercases, drops start words and
    // collapses runs of blanks: "Start the  DESKTOP  软件" becomes "the desktop 软件". An intent made
    // only of fillers, such as "跑一下", ends up empty.
    struct Kind {
        std::string intent;
        std::optional<std::string> kind;
        std::string normalized;
    };
    // "web app" pins the precedence between kinds: it counts as mobile, although its first word
    // alone could suggest a frontend.
    for (const auto& c : std::vector<Kind>{{"启动后端", "backend", "后端"},
                                           {"跑一下", std::nullopt, ""},
                                           {"web app", "mobile", "web app"},
                                           {"打开 前端 页面", "frontend", "前端 页面"},
                                           {"Start the  DESKTOP  软件", "desktop", "the desktop 软件"},
                                           {"run My Thing", std::nullopt, "my thing"}}) {
        EXPECT_EQ(intent_category(c.intent), c.kind) << c.intent;
        EXPECT_EQ(normalize_intent(c.intent), c.normalized) << c.intent;
    }
    // The score is read from name, command and source together: "echo" named "x" earns 100 only
    // through its source "vite".
    struct Score {
        std::string name, command;
        std::optional<std::string> source;
        int score;
    };
    // A dev word outranks a build word: "watch" running "npm run build" scores 100, not -100. Case
    // is ignored, so "NPM START" gets the same 50 a lower-case start would.
    for (const auto& c : std::vector<Score>{{"watch", "npm run build", std::nullopt, 100},  // dev words first
                                            {"app", "NPM START", std::nullopt, 50},
                                            {"build", "cargo build --release", std::nullopt, -100},
                                            {"fmt", "cargo fmt", std::nullopt, -100},
                                            {"hello", "echo hi", std::nullopt, 0},
                                            {"x", "echo", std::string("vite"), 100}})
        EXPECT_EQ(task_start_score(c.name, c.command, c.source), c.score) << c.name << " " << c.command;
}

TEST(TaskTools, ListAndScanAnswerTheStoreAndTheFolder) {
    TaskFixture f;
    // A project without tasks is an ordinary empty list with count 0, not an error.
    EXPECT_EQ(f.data("list_project_tasks", {{"project_path", f.project}}),
              (json{{"projectPath", f.project}, {"tasks", json::array()}, {"count", 0}}));
    // One task without port and source and one with both: the first shows that absent values are
    // listed as explicit nulls, the second that present ones come through. The list is expected in
    // the order they are created here.
    auto bare = f.task("hello", "echo hi");
    auto api = f.task("api", "uvicorn main:app", 8000, "python");
    json listed = f.data("list_project_tasks", {{"project_path", f.project}});
    ASSERT_EQ(listed["count"], 2);
    EXPECT_EQ(listed["tasks"][0], (json{{"id", bare.id}, {"name", "hello"}, {"command", "echo hi"}, {"port_hint", nullptr},
                                        {"source", nullptr}, {"category", "other"}, {"status", "idle"}}));
    EXPECT_EQ(listed["tasks"][1]["category"], "backend");
    EXPECT_EQ(listed["tasks"][1]["port_hint"], 8000);
    EXPECT_EQ(listed["tasks"][1]["id"], api.id);
    // Blanks around the path are kept: the store has no such project.
    EXPECT_EQ(f.data("list_project_tasks", {{"project_path", " " + f.project}})["projectPath"], " " + f.project);
    EXPECT_EQ(f.call("list_project_tasks", {{"project_path", "   "}}), failure("error", "缺少 project_path 参数"));

    // Written only now, after the listing checks, so that the folder has scripts to find while the
    // store still holds just the two tasks above.
    tarnlex::testing::write_file(f.home.path() / "app/package.json", R"({"scripts":{"dev":"vite","build":"vite build"}})");
    json scanned = f.data("scan_project_tasks", {{"project_path", f.project}});
    ASSERT_GE(scanned["count"].get<int>(), 2);
    EXPECT_EQ(scanned["candidates"].size(), scanned["count"]);
    // Each candidate must carry a source, unlike stored tasks, where it may be null; the ranking
    // test further down reads it as a string without checking.
    for (const auto& c : scanned["candidates"]) EXPECT_TRUE(c["source"].is_string()) << c;
    EXPECT_EQ(f.data("scan_project_tasks", {{"project_path", f.project}}), scanned);  // reads only
    EXPECT_EQ(f.stored(), 2u);
    // The path exists but is a regular file, so this checks that the scan wants a directory and
    // not merely something present.
    const std::string file = f.project + "/package.json";
    EXPECT_EQ(f.call("scan_project_tasks", {{"project_path", file}}), failure("notfound", "不是有效目录: " + file));
}

// No page listens here: every start answers at once "created_pending" with the task it chose.
TEST(TaskTools, ResolutionPicksTheTaskWithoutAPage) {
    TaskFixture f;
    // Unwraps the data of a call that must succeed. Calls expected to fail use f.resolve instead
    // and compare the full envelope.
    auto chosen = [&](json args) {
        json envelope = f.resolve(std::move(args));
        EXPECT_EQ(envelope["ok"], true) << envelope;
        return envelope["data"];
    };
    // The trailing notes give kind and start score. Two backends at 100 and 50 leave one clear
    // best, so "启动后端" resolves to fast without asking; the frontend at the same 100 does not
    // compete because its kind differs.
    auto fast = f.task("api", "uvicorn main:app");         // backend, 100
    auto slow = f.task("jar", "java -jar app.jar run");    // backend, 50
    auto vite = f.task("web", "vite");                     // frontend, 100
    json started = chosen({{"intent", "启动后端"}});
    EXPECT_EQ(started["status"], "created_pending");
    EXPECT_EQ(started["started"], false);
    EXPECT_EQ(started["created"], false);
    // Without a page the pid key is left out altogether, whereas a start that did ask a page and
    // got no pid carries the key with null.
    EXPECT_FALSE(started.contains("pid"));
    EXPECT_EQ(started["task"]["id"], fast.id);
    EXPECT_EQ(started["note"], "任务已就绪，但 Tarnlex 主窗口未运行，无法立即启动；下次打开 Tarnlex 会在侧边栏看到它。");

    // Now two backends share the top score, and the tool must ask instead of picking one silently.
    auto tie = f.task("go", "go run ./cmd/server");        // backend, 100: ties with uvicorn
    json choice = chosen({{"intent", "后端"}});
    EXPECT_EQ(choice["status"], "need_choice");
    EXPECT_EQ(choice["intent"], "后端");
    // The choice offers every backend, not just the tied pair: 100, 100, then 50. Equal scores
    // keep creation order, so uvicorn stays ahead of the later go task.
    ASSERT_EQ(choice["matches"].size(), 3u);
    EXPECT_EQ(choice["matches"][0]["id"], fast.id);
    EXPECT_EQ(choice["matches"][1]["id"], tie.id);
    EXPECT_EQ(choice["matches"][2]["id"], slow.id);

    // An exact id wins over the intent, whatever project it belongs to; a text id is no id.
    auto elsewhere = f.task("other", "make serve", std::nullopt, std::nullopt, "/elsewhere");
    // The chosen task lives under /elsewhere while the call names the fixture project, and the
    // backend intent alone would have ended in need_choice; the id settles both.
    EXPECT_EQ(chosen({{"task_id", elsewhere.id}, {"intent", "后端"}})["task"]["id"], elsewhere.id);
    EXPECT_EQ(chosen({{"task_id", std::to_string(vite.id)}, {"intent", "web"}})["task"]["id"], vite.id);
    EXPECT_EQ(f.resolve({{"task_id", 999999}}), failure("notfound", "未找到: 项目任务 999999 不存在"));

    // A command: the stored one with that command, else one of its kind, else a new task.
    const auto before = f.stored();
    // The command is trimmed before it is compared, so the surrounding blanks still find the
    // stored task.
    EXPECT_EQ(chosen({{"command", " uvicorn main:app "}})["task"]["id"], fast.id);
    // No stored task runs "pnpm dev", but it reads as a frontend command and vite is the stored
    // frontend. That task is reused, with its own command, and the store does not grow.
    json same_kind = chosen({{"command", "pnpm dev"}});
    EXPECT_EQ(same_kind["task"]["id"], vite.id);
    EXPECT_EQ(same_kind["created"], false);
    EXPECT_EQ(f.stored(), before);
    // This command matches no stored task and no stored kind, so a task is created. The command is
    // stored trimmed, the name defaults to it, and the source gets the tool's own label. 65535 is
    // the highest port accepted.
    json fresh = chosen({{"command", "  ./tools/seed.sh  "}, {"port_hint", 65535}});
    EXPECT_EQ(fresh["created"], true);
    EXPECT_EQ(fresh["task"]["command"], "./tools/seed.sh");
    EXPECT_EQ(fresh["task"]["name"], "./tools/seed.sh");
    EXPECT_EQ(fresh["task"]["source"], "mcp:resolve_and_start");
    EXPECT_EQ(fresh["task"]["port_hint"], 65535);
    EXPECT_EQ(f.stored(), before + 1);
    // An intent naming no kind picks by the words left once the fillers are gone.
    EXPECT_EQ(chosen({{"intent", "跑一下 Seed"}})["task"]["id"], fresh["task"]["id"]);
    // A port past 65535 is refused, not cut to its low bits; nothing is stored.
    EXPECT_EQ(f.resolve({{"command", "./other.sh"}, {"port_hint", 70000}}),
              failure("error", "port_hint 超出端口范围（0-65535）: 70000"));
    // The first value past the range. Cut to sixteen bits it would become port 0, and 70000 above
    // would become 4464, both of which look valid; hence the check on the full number.
    EXPECT_EQ(f.resolve({{"command", "./other.sh"}, {"port_hint", 65536}}),
              failure("error", "port_hint 超出端口范围（0-65535）: 65536"));
    EXPECT_EQ(f.stored(), before + 1);

    // Blanks alone count as no intent. The next call leaves out project_path, so it cannot use
    // resolve(), which would add one.
    EXPECT_EQ(f.resolve({{"intent", "  "}}), failure("error", "缺少 intent 参数（也可直接给 task_id 或 command）"));
    EXPECT_EQ(f.call("resolve_and_start_task", {{"intent", "后端"}}), failure("error", "缺少 project_path 参数"));
}

TEST(TaskTools, NothingMatchingProposesTheScansCandidates) {
    TaskFixture f;
    // A stored task that must not be picked: the intent below is pure filler and normalizes to
    // nothing, and an empty text may not match everything.
    f.task("hello", "echo hi");
    tarnlex::testing::write_file(f.home.path() / "app/package.json",
                                 R"({"scripts":{"build":"vite build","dev":"vite","start":"node server.js"}})");
    json created = f.data("resolve_and_start_task", {{"project_path", f.project}, {"intent", "跑一下"}});
    EXPECT_EQ(created["status"], "need_create");
    EXPECT_EQ(created["intent"], "跑一下");
    ASSERT_GE(created["candidates"].size(), 3u);
    // Ranked by start score, highest first.
    auto score = [](const json& c) {
        // Ranks with the same function the tool's scores are tested with above, so the check
        // follows the scoring rules instead of repeating a fixed order.
        return task_start_score(c["name"].get<std::string>(), c["command"].get<std::string>(), c["source"].get<std::string>());
    };
    // The dev script running vite is worth 100, although build is written before it in the file;
    // the loop then checks each neighbouring pair, which allows ties.
    EXPECT_EQ(score(created["candidates"][0]), 100) << created;
    for (std::size_t i = 1; i < created["candidates"].size(); ++i)
        EXPECT_GE(score(created["candidates"][i - 1]), score(created["candidates"][i])) << created;
    EXPECT_EQ(created["note"], "该项目还没有匹配的任务。请把候选列给用户确认；选定后用 resolve_and_start_task(command=…, name=…, source=…, port_hint=…) 创建并启动。不要替用户自动创建。");
    // The one task is "hello" from the setup. Candidates are proposals, and storing one takes a
    // second call with its command.
    EXPECT_EQ(f.stored(), 1u);  // nothing created
    // With nothing stored for this path the intent falls through to the scan, so the scan's own
    // folder error is what the caller sees.
    const std::string missing = f.project + "/nope";
    EXPECT_EQ(f.call("resolve_and_start_task", {{"project_path", missing}, {"intent", "跑一下"}}),
              failure("notfound", "不是有效目录: " + missing));
}

// The page answers the terminal event with report_task_started's body, as its terminals area does.
TEST(TaskStart, ThePagesAnswerDecidesTheOutcome) {
    TaskFixture f;
    auto t = f.task("api", "uvicorn main:app");
    // Each answer holds a ready flag, a pid and an error text. The four cover ready with a pid,
    // not ready with a reason, not ready with a pid but no reason, and ready without a pid.
    std::vector<pt::TaskStartAck> answers = {{true, 4242, std::nullopt}, {false, std::nullopt, std::string("终端已满")},
                                             {false, 7, std::nullopt}, {true, std::nullopt, std::nullopt}};
    std::size_t next = 0;
    ScriptedPage page([&](const ipc::Event& e) {
        if (e.name != kOpenTaskTerminalEvent) return;
        // The id in the payload is what ties a report to its start. The report is made from inside
        // the event handler, so the start must already be waiting on the id when it sends the
        // event, or the answer would be lost.
        const auto id = e.payload["ack_req_id"].get<std::uint64_t>();
        pt::start_acks().report(id, answers[next]);
        pt::start_acks().report(id, {true, 1, std::nullopt});  // a second answer is ignored
        ++next;
    });
    std::vector<json> data;
    // Each call returns only once its start is answered, so the calls run one by one and data[i]
    // belongs to answers[i]. The same task can be started repeatedly.
    for (std::size_t i = 0; i < answers.size(); ++i) data.push_back(f.data("resolve_and_start_task", {{"project_path", f.project}, {"task_id", t.id}}));
    EXPECT_EQ(data[0]["status"], "started");
    EXPECT_EQ(data[0]["started"], true);
    EXPECT_EQ(data[0]["pid"], 4242);
    EXPECT_EQ(data[0]["note"], "已在 Tarnlex 任务终端 Tab 启动该任务（已确认 PTY 就绪）。");
    // A page that reports failure still gives a successful call with status pending. The reason is
    // put after a colon in the note; with no reason, as in data[2], the sentence closes without
    // one.
    EXPECT_EQ(data[1]["status"], "pending");
    EXPECT_EQ(data[1]["pid"], nullptr);
    EXPECT_EQ(data[1]["note"], "已请求启动，但前端回报任务终端未能就绪：终端已满。请在 Tarnlex 任务终端查看详情。");
    EXPECT_EQ(data[2]["pid"], 7);
    EXPECT_EQ(data[2]["note"], "已请求启动，但前端回报任务终端未能就绪。请在 Tarnlex 任务终端查看详情。");
    // The ready flag alone decides between started and pending; a missing pid does not lower the
    // status, just as pid 7 above did not raise it.
    EXPECT_EQ(data[3]["status"], "started");
    EXPECT_EQ(data[3]["pid"], nullptr);

    // The page got the stored task with its id to acknowledge, one id after the other (the
    // recorder hears the last one on its own thread).
    ASSERT_TRUE(tarnlex::testing::eventually([&] { return page.payloads(std::string(kOpenTaskTerminalEvent)).size() == 4u; }));
    auto sent = page.payloads(std::string(kOpenTaskTerminalEvent));
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0]["id"], t.id);
    EXPECT_EQ(sent[0]["project_path"], f.project);
    EXPECT_EQ(sent[0]["command"], "uvicorn main:app");
    // An unset environment is sent as an empty object but an unset folder as null, and the page
    // sees exactly these shapes.
    EXPECT_EQ(sent[0]["env"], json::object());
    EXPECT_EQ(sent[0]["cwd"], nullptr);
    // Ids grow by exactly one per start, so the i-th event carries the first id plus i, and a
    // start uses up a single id.
    for (std::size_t i = 1; i < sent.size(); ++i)
        EXPECT_EQ(sent[i]["ack_req_id"].get<std::uint64_t>(), sent[0]["ack_req_id"].get<std::uint64_t>() + i);
}

TEST(TaskStart, AWaitWithoutAnAnswerEndsPendingAndALateAnswerIsIgnored) {
    TaskFixture f;
    auto t = f.task("api", "uvicorn main:app");
    std::optional<std::uint64_t> asked;
    // Notes the id but never reports, which leaves the zero wait as the only thing that can end
    // the start.
    ScriptedPage silent([&](const ipc::Event& e) {
        if (e.name == kOpenTaskTerminalEvent) asked = e.payload["ack_req_id"].get<std::uint64_t>();
    });
    std::promise<ToolOutcome> answered;
    auto outcome = answered.get_future();
    int calls = 0;
    // The true marks the task as newly created and comes back as "created"; the null signal means
    // there is no caller to hang up. The count is raised before the promise is set, so the test
    // thread sees it once get() returns. A second answer would also make set_value throw.
    start_project_task(t, true, nullptr, [&](ToolOutcome o) {
        ++calls;
        answered.set_value(std::move(o));
    }, std::chrono::milliseconds(0));
    auto result = outcome.get();
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["status"], "pending");
    EXPECT_EQ((*result)["created"], true);
    EXPECT_EQ((*result)["pid"], nullptr);
    EXPECT_EQ((*result)["note"], "已请求启动，但未在超时内收到前端就绪回执（可能主窗口未聚焦 / 事件丢失）。请在 Tarnlex 侧边栏查看该任务是否已在跑。");
    ASSERT_TRUE(asked);
    // withdraw returns whether the id was still waiting, so false shows it is already gone. The
    // late report that follows must therefore find nobody and leave the count at one.
    EXPECT_FALSE(pt::start_acks().withdraw(*asked));  // the timeout took it back
    pt::start_acks().report(*asked, {true, 1, std::nullopt});
    EXPECT_EQ(calls, 1);
}

// However a start ends, it answers once and keeps nothing: its callback is released (and with it
// the start's timer), and its request id waits for no report any more.
TEST(TaskStart, EveryWayItEndsAnswersOnceAndLeavesNothingWaiting) {
    TaskFixture f;
    auto t = f.task("api", "uvicorn main:app");
    std::optional<std::uint64_t> asked;
    // Set per case and empty by default: an empty one makes a page that hears the request and
    // stays silent.
    std::function<void(std::uint64_t)> page_does;
    ScriptedPage page([&](const ipc::Event& e) {
        if (e.name != kOpenTaskTerminalEvent) return;
        asked = e.payload["ack_req_id"].get<std::uint64_t>();
        if (page_does) page_does(*asked);
    });
    struct Case {
        std::string how;
        std::chrono::milliseconds wait;
        std::string status;  // empty: a failure
    };
    const std::vector<Case> cases = {
        {"the page answers", kWaitsForever, "started"},
        {"the wait runs out", std::chrono::milliseconds(0), "pending"},
        {"the caller hangs up while it waits", kWaitsForever, "pending"},
        {"the caller was gone before it began", kWaitsForever, "pending"},
        {"the page cannot take the event", kWaitsForever, ""},
    };
    // Each turn clears the id and the script and makes a new signal, so a cancel or an answer from
    // one case cannot end the next case's start.
    for (const auto& c : cases) {
        asked.reset();
        page_does = nullptr;
        auto hang_up = std::make_shared<core::CancelSignal>();
        // Declared outside the condition so that the refusing subscription is still held while the
        // start below sends its event.
        std::optional<ipc::Subscription> refusing;
        if (c.how == "the page answers") page_does = [](std::uint64_t id) { pt::start_acks().report(id, {true, 31, std::nullopt}); };
        if (c.how == "the caller was gone before it began") hang_up->cancel();
        if (c.how == "the page cannot take the event")
            refusing.emplace(ipc::subscribe([&](const ipc::Event& e) {
                asked = e.payload["ack_req_id"].get<std::uint64_t>();  // whichever view hears it first
                throw std::runtime_error("窗口已关闭");
            }));
        StartProbe started;
        start_project_task(t, false, hang_up, started.callback(), c.wait);
        if (c.how == "the caller hangs up while it waits") {
            // Shows the start is really waiting before the hang-up; otherwise the case would pass
            // even if something else had ended it.
            EXPECT_EQ(started.count(), 0) << c.how;
            hang_up->cancel();
        }
        // Waits for the callback's release before counting, because a timeout may answer from
        // another thread. Once the callback is gone no further answer can come, so a count of one
        // is final.
        ASSERT_TRUE(started.gone()) << c.how;
        ASSERT_EQ(started.count(), 1) << c.how;
        const auto outcome = *started.first();
        // An exception thrown by a listener does not escape the start: it becomes the call's
        // failure, with the exception's text behind the "emit 失败: " prefix.
        if (c.status.empty()) {
            ASSERT_FALSE(outcome) << c.how;
            EXPECT_EQ(outcome.error().message, "emit 失败: 窗口已关闭");
        } else {
            ASSERT_TRUE(outcome) << c.how;
            EXPECT_EQ((*outcome)["status"], c.status) << c.how;
            EXPECT_EQ((*outcome)["task"]["id"], t.id) << c.how;
            if (c.status == "pending") {
                EXPECT_EQ((*outcome)["note"], kUnansweredNote) << c.how;
            }
        }
        // The page was asked each time; its id is taken back whoever ended the start.
        ASSERT_TRUE(asked) << c.how;
        EXPECT_FALSE(pt::start_acks().withdraw(*asked)) << c.how;
    }
}

// The tool hands the call's hang-up to its start, whichever way it picked the task.
TEST(TaskStart, TheToolsStartEndsWhenItsCallerHangsUp) {
    TaskFixture f;
    // The only stored task, so the id, the command and the intent below must all lead to it and
    // the rest of the checks can be shared.
    auto api = f.task("api", "uvicorn main:app");
    std::optional<std::uint64_t> asked;
    ScriptedPage silent([&](const ipc::Event& e) {
        if (e.name == kOpenTaskTerminalEvent) asked = e.payload["ack_req_id"].get<std::uint64_t>();
    });
    const std::vector<json> picks = {{{"task_id", api.id}}, {{"command", "uvicorn main:app"}}, {{"intent", "启动后端"}}};
    for (auto args : picks) {
        asked.reset();
        args["project_path"] = f.project;
        auto hang_up = std::make_shared<core::CancelSignal>();
        StartProbe started;
        // Called directly and not over HTTP, so the test can hold the request's hang-up signal and
        // replace the wait. With an hour to wait, only the cancel can end the start in time.
        resolve_and_start_task(*f.host.state, RpcReq{"resolve_and_start_task", args, "test", std::nullopt, hang_up}, std::nullopt,
                               started.callback(), kWaitsForever);
        // Checked without waiting: the event has gone out by the time the tool returns, though the
        // answer has not come.
        ASSERT_TRUE(asked) << args;
        EXPECT_EQ(started.count(), 0) << args;
        hang_up->cancel();
        ASSERT_TRUE(started.gone()) << args;
        ASSERT_EQ(started.count(), 1) << args;
        const auto outcome = *started.first();
        ASSERT_TRUE(outcome) << args;
        EXPECT_EQ((*outcome)["status"], "pending") << args;
        EXPECT_EQ((*outcome)["task"]["id"], api.id) << args;
        EXPECT_FALSE(pt::start_acks().withdraw(*asked)) << args;
    }
}

// The application exits while two starts wait for the page: both are answered and released
// before the exit goes on, and a start after it asks the page nothing. Ends the process with 0,
// or 1 with the faults on stderr.
[[noreturn]] void exit_with_starts_waiting() {
    std::string faults;
    std::vector<std::uint64_t> asked;
    ScriptedPage silent([&](const ipc::Event& e) {
        if (e.name == kOpenTaskTerminalEvent) asked.push_back(e.payload["ack_req_id"].get<std::uint64_t>());
    });
    // Built by hand without a store, since a start works from the task it is given.
    pt::ProjectTask task;
    task.id = 5;
    task.project_path = "/p";
    task.name = "api";
    task.command = "uvicorn main:app";
    StartProbe first;
    StartProbe second;
    // One start has no signal and the other has one that is never cancelled, so nothing but the
    // exit can end either of them.
    start_project_task(task, false, nullptr, first.callback(), kWaitsForever);
    start_project_task(task, true, std::make_shared<core::CancelSignal>(), second.callback(), kWaitsForever);
    // Faults are collected instead of asserted, because this runs in a child process whose verdict
    // is its exit code and stderr.
    if (asked.size() != 2 || first.count() != 0 || second.count() != 0) faults += "starts did not wait;";
    end_task_starts();
    // The count is checked first, since reading the first answer needs one to exist. Both must
    // report pending with the unanswered note, the same as after a timeout.
    for (const StartProbe* probe : {&first, &second}) {
        if (probe->count() != 1) faults += "a start not answered;";
        else if (const auto answer = *probe->first(); !answer || (*answer)["status"] != "pending" || (*answer)["note"] != kUnansweredNote)
            faults += "a start answered otherwise;";
        // A zero wait on purpose: the callbacks must already be released when end_task_starts
        // returns, not some time later.
        if (!probe->gone(std::chrono::milliseconds(0))) faults += "a start kept;";
    }
    for (auto id : asked)
        if (pt::start_acks().withdraw(id)) faults += "an id still waits;";
    end_task_starts();  // the exit's clean-ups run twice
    StartProbe later;
    // The page still listens here, yet the start must answer created_pending at once, as if no
    // page were open. The number of asked ids staying at two shows that no event was sent.
    start_project_task(task, false, nullptr, later.callback(), kWaitsForever);
    if (later.count() != 1 || !later.gone(std::chrono::milliseconds(0))) faults += "a later start waited;";
    else if (const auto answer = *later.first(); !answer || (*answer)["status"] != "created_pending")
        faults += "a later start answered otherwise;";
    if (asked.size() != 2) faults += "a later start asked the page;";
    std::fputs(faults.c_str(), stderr);
    // _Exit ends the process without running static destructors or atexit handlers, so the code
    // reflects only the faults gathered above.
    std::_Exit(faults.empty() ? 0 : 1);
}

// The exit closes the starts for the rest of the process: a fresh one.
TEST(TaskStartDeathTest, TheExitAnswersEveryWaitingStartBeforeItReturns) {
    // The threadsafe style runs the test binary afresh for the child instead of only forking, so
    // the child starts with open starts and no half-copied threads, and closing them there leaves
    // this process's other tests untouched.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit_with_starts_waiting(), ::testing::ExitedWithCode(0), "");
}

TEST(TaskTools, AScopedTokenStartsAndScansNothing) {
    TaskFixture f;
    f.task("api", "uvicorn main:app");
    // A page without a script only records, so any event a denied call still sent would show up in
    // the last check.
    ScriptedPage page;
    const std::string token = f.scoped_token({"local"});
    for (std::string tool : {"list_project_tasks", "scan_project_tasks", "resolve_and_start_task"}) {
        // The same arguments go to all three tools. They would resolve to the stored backend with
        // a full token, so the denial comes from the token's scope and not from a missing
        // parameter.
        json e = f.call(tool, {{"project_path", f.project}, {"intent", "后端"}}, std::nullopt, token);
        EXPECT_EQ(e["ok"], false) << tool;
        EXPECT_EQ(e["kind"], "denied") << tool;
    }
    EXPECT_TRUE(page.events().empty());
}

}  // namespace
}  // namespace tarnlex::mcp_host
