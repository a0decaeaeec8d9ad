// The MCP task and agent tools, in process against a real sessions.db: resolve_and_start_task's
// intent resolution over 1,000 stored tasks of one project, the ingest of a page report of 200
// agent sessions, get_session_status of those 200, and 100 task starts waiting at once for the
// page's acknowledgement (the threads of the process are counted while they wait).
// Run: build/bench/bench_mcp_tasks (the figures are the counters p50_ms, max_ms, threads_held).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fmt/format.h>
#include <unistd.h>

#include "proc_status.h"

#include "database/database.h"
#include "ipc/runtime_asio.h"
#include "ipc/events.h"
#include "mcp_host/runtime_snapshot.h"
#include "mcp_host/task_tools.h"
#include "mcp_host/tool_dispatch.h"
#include "project_task/runtime.h"
#include "project_task/store.h"
#include "startup/app_state.h"

namespace {

using namespace tarnlex;
using nlohmann::json;

// One fixture serves every benchmark below. Its folder carries the process id, so two runs at once
// keep separate databases.
struct Ground {
    std::filesystem::path dir;
    std::shared_ptr<startup::AppState> state = std::make_shared<startup::AppState>();
    std::string project;
    Ground() {
        dir = std::filesystem::temp_directory_path() / ("tarnlex-bench-tasks-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir / "project");
        project = (dir / "project").string();
        state->db = *database::Database::open(dir / "sessions.db");
        state->data_dir = state->app_data_dir = dir;
        // A mix of kinds and scores, as a large monorepo's tasks would be.
        const std::array<const char*, 5> commands = {"cargo run -p svc{}", "npm run build:{}", "vite --port {}", "make check{}", "echo {}"};
        // The kinds rotate by i % 5, 200 tasks of each: task 7 takes index 2 and gets "vite --port
        // 7". The pattern is chosen at run time, hence fmt::runtime.
        for (int i = 0; i < 1000; ++i)
            (void)project_task::create(*state->db, {project, fmt::format("task {}", i), fmt::format(fmt::runtime(commands[i % 5]), i),
                                                    std::nullopt, std::nullopt, std::nullopt, std::nullopt});
        // Held until the constructor ends. The single transaction spares the 200 inserts a commit
        // each.
        auto guard = database::lock_conn(state->db->main());
        (void)(*guard)->exec("BEGIN");
        // The ids s0 to s199 must stay the same as those in report_of and BM_StatusOf200Sessions.
        for (int i = 0; i < 200; ++i)
            (void)(*guard)->execute("INSERT INTO sessions (id, title, project_path, model, provider_id, status) VALUES (?1, ?2, ?3, 'm', 'claude-code', 'closed')",
                                    fmt::format("s{}", i), fmt::format("session {}", i), project);
        (void)(*guard)->exec("COMMIT");
    }
    // Runs while state still holds the database, as members are destroyed after this body; POSIX
    // lets open files be unlinked. The error_code overload keeps a failed removal from throwing
    // out of a destructor.
    ~Ground() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

// Built on the first call and kept until the process exits, so what one benchmark changes in the
// database stays for the next.
Ground& ground() {
    static Ground g;
    return g;
}

// Takes a copy, so sorting leaves the caller's samples alone. The index is p * n cut to a whole
// number and held to n - 1: with 50 samples, 0.5 gives index 25 and 1.0 gives 50, held to 49, the
// maximum.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

template <class Body>
void timed(benchmark::State& state, Body body) {
    // Each pass is timed here as well, since the median and maximum need the single samples. It
    // stays empty when an error was set before the loop, and both counters are then 0.
    std::vector<double> millis;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        body();
        millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    state.counters["p50_ms"] = percentile(millis, 0.5);
    state.counters["max_ms"] = percentile(millis, 1.0);
}

// Takes args by value, so a caller that passes its const json pays for a copy inside the timed
// body. A false outcome means the tool failed.
mcp_host::ToolOutcome call(const std::string& tool, json args) {
    mcp_host::RpcReq req;
    req.tool = tool;
    req.args = std::move(args);
    return mcp_host::tool_dispatch(*ground().state, req, std::nullopt);
}

// No page listens: the tool resolves, then answers "created_pending" at once.
void BM_IntentResolution1000Tasks(benchmark::State& state) {
    const json args = {{"project_path", ground().project}, {"intent", "启动后端"}};
    // An untimed first call: it checks that the tool works and keeps one-time work out of the
    // samples.
    if (!call("resolve_and_start_task", args)) state.SkipWithError("the call failed");
    timed(state, [&] {
        if (!call("resolve_and_start_task", args)) state.SkipWithError("a call failed");
    });
}
BENCHMARK(BM_IntentResolution1000Tasks)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);

json report_of(int sessions) {
    json list = json::array();
    // The fields vary by index: session 21 is responding, has 1 queued, awaits input and shows
    // 7.77 percent.
    for (int i = 0; i < sessions; ++i)
        list.push_back({{"sessionId", fmt::format("s{}", i)}, {"alive", true}, {"responding", i % 3 == 0}, {"queued", i % 2},
                        {"everCompleted", true}, {"stopReason", i % 7 == 0 ? "awaiting-input" : "finished"}, {"idleSec", i},
                        {"contextPercent", i * 0.37}});
    return {{"sessions", std::move(list)}, {"watchers", json::array()}, {"watcherEvents", json::array()}};
}

// As the page sends it: the JSON text of the event, parsed and swapped in.
void BM_IngestReportOf200Sessions(benchmark::State& state) {
    const std::string text = report_of(200).dump();
    // json(text) makes a JSON string value and parses nothing itself, so the parsing measured is
    // ingest's own.
    timed(state, [&] { mcp_host::ui_runtime_store().ingest(json(text)); });
}
BENCHMARK(BM_IngestReportOf200Sessions)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_StatusOf200Sessions(benchmark::State& state) {
    // Done before timing, so the store already covers every id asked for below.
    mcp_host::ui_runtime_store().ingest(report_of(200));
    json ids = json::array();
    for (int i = 0; i < 200; ++i) ids.push_back(fmt::format("s{}", i));
    const json args = {{"session_ids", ids}};
    timed(state, [&] {
        auto answer = call("get_session_status", args);
        // The size check makes an answer that leaves out sessions count as a failure.
        if (!answer || (*answer)["sessions"].size() != 200) state.SkipWithError("a call failed");
    });
}
BENCHMARK(BM_StatusOf200Sessions)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);

// 100 starts wait for a page that answers only once all of them are waiting.
void BM_HundredStartsWaitingForThePage(benchmark::State& state) {
    // All 100 starts use this one task. front() needs a non-empty list, which the fixture's 1,000
    // tasks provide.
    auto task = project_task::list_for_project(*ground().state->db, ground().project)->front();
    for (auto _ : state) {
        std::mutex lock;
        std::vector<std::uint64_t> asked;
        // Declared after lock and asked, which the handler captures by reference, so it is
        // destroyed before them.
        auto page = ipc::subscribe([&](const ipc::Event& e) {
            if (e.name != mcp_host::kOpenTaskTerminalEvent) return;
            std::lock_guard guard(lock);
            asked.push_back(e.payload["ack_req_id"].get<std::uint64_t>());
        });
        std::atomic<int> done{0};
        std::condition_variable all_done;
        (void)ipc::runtime_pool();  // its threads exist before the count
        const long before = bench::status_kib(0, "Threads:");
        for (int i = 0; i < 100; ++i)
            mcp_host::start_project_task(task, false, nullptr, [&](mcp_host::ToolOutcome) {
                // The atomic increment returns the new value, so just one callback sees 100.
                // Taking the lock before notifying keeps the wake-up from falling between the
                // waiter's check and its sleep.
                if (++done == 100) {
                    std::lock_guard guard(lock);
                    all_done.notify_all();
                }
            });
        // Read before any acknowledgement is reported. A start that blocked a thread of its own
        // would add one here, so 100 such starts would show about 100.
        state.counters["threads_held"] = static_cast<double>(bench::status_kib(0, "Threads:") - before);
        for (auto id : asked) project_task::start_acks().report(id, {true, 1, std::nullopt});
        // Locked only after the reports, because the last callback needs the same mutex. The
        // predicate covers callbacks that finished before this wait.
        std::unique_lock guard(lock);
        all_done.wait(guard, [&] { return done == 100; });
        state.counters["waiting"] = static_cast<double>(asked.size());
    }
}
BENCHMARK(BM_HundredStartsWaitingForThePage)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
