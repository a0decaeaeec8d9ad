// The commands the window calls most, through the dispatcher the window uses (every group
// registered, the application's own set-up stages run in a private HOME, bodies sent as the
// page's JSON text, answers handed back to a main-loop thread), each beside its anchor in the
// same run:
// - the cached tool detection against a trivial command through the same path (the dispatch
//   floor): the answer comes from one table read, so it should cost about the same;
// - get_git_status against running its own git command line directly, on a repository of
//   5,000 files with 200 changes (generated once into <build>/bench-data/git-everyday), which
//   nothing changes between the calls (plain `git status` only takes and drops the index lock),
//   so the answer kept from the first may serve the rest; and again with a file written before
//   each call, so that every status is a git run;
// - seven everyday commands called one after another, in calls per second, beside the
//   trivial command's calls per second;
// - both again on a fresh clone of that repository (checked out just now, so its files are as
//   new as its index and git must hash them until something refreshes the index), trusted or
//   not: plain `git status` runs in a clone of its own, refreshing that index as a person's git
//   does, while the application's lock-free reads refresh only in a trusted project (the
//   untrusted row is what every project cost before).
// The tool table is the one of a user with some tools missing, so a cached detection finds it
// stale and may start a background refresh. Three tools come from <build>/npm-tools when the
// tool tests installed them. bench/frontend_everyday.ts asks the same from the real window.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <thread>
#include <unistd.h>

#include "commands/register_all.h"
#include "core/child_process.h"
#include "core/json_utils.h"
#include "git/limits.h"
#include "ipc/dispatcher.h"
#include "ipc/registrar.h"
#include "ipc/test_transport.h"
#include "startup/setup.h"
#include "generated_repo.h"


namespace fs = std::filesystem;
using namespace tarnlex;
using namespace std::chrono_literals;

namespace {

constexpr int kFiles = 5'000;
constexpr int kChanged = 100;  // edited files, and as many new ones

fs::path build_dir() {
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path();
}

std::string file_path(int i) { return fmt::format("src/d{:02}/file{:04}.txt", i % 50, i); }

// One commit of every file.
std::string fast_import_stream() {
    std::string stream = "commit refs/heads/main\ncommitter Bench <bench@example.invalid> 1600000000 +0000\ndata 4\nbase\n";
    for (int i = 0; i < kFiles; ++i) {
        auto data = fmt::format("file {}\nline two\n", i);
        stream += fmt::format("M 100644 inline {}\ndata {}\n{}\n", file_path(i), data.size(), data);
    }
    return stream;
}

// The application as the window finds it: set up in a private HOME, every command registered.
struct App {
    fs::path home = fs::temp_directory_path() / ("tarnlex-bench-everyday-" + std::to_string(::getpid()));
    fs::path repo = build_dir() / "bench-data" / "git-everyday";
    ipc::Dispatcher dispatcher;
    startup::SetupContext ctx;
    std::optional<ipc::TestTransport> transport;
    std::optional<std::string> error;

    App() {
        if ((error = bench::ensure_generated_repo(repo, fast_import_stream, kChanged, [](int i) { return file_path(i * 47); }))) return;
        fs::create_directories(home / "work");
        for (int i = 0; i < 200; ++i) std::ofstream(home / "work" / fmt::format("note{:03}.md", i)) << "note\n";
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
        ::setenv("TARNLEX_LOG_DIR", (home / "logs").c_str(), 1);
        if (auto tools = build_dir() / "npm-tools" / "bin"; fs::exists(tools)) {
            const char* path = std::getenv("PATH");
            ::setenv("PATH", (tools.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
        }
        ipc::Registrar reg(dispatcher);
        commands::register_all(reg);
        // The dispatch floor: a command that decodes one argument and answers it.
        reg.async("bench_echo", ipc::params::args(ipc::params::u32("n")), [](std::uint32_t n) { return n; });
        ctx.args = {"tarnlex"};
        ctx.shared = &dispatcher.shared();
        if (auto set_up = startup::setup_app(ctx); !set_up) {
            error = "set-up failed: " + set_up.error();
            return;
        }
        transport.emplace(dispatcher);
        // A first detection fills the tool table, as the Tools view's first visit does.
        if (call("detect_all_tools", "{}").kind != ipc::Reply::Kind::resolved) error = "detect_all_tools failed";
        for (int i = 0; i < 300 && !error; ++i) {
            auto body = core::dump_json(nlohmann::json{
                {"input", {{"title", fmt::format("session {}", i)}, {"project_path", (home / "work").string()}}}});
            if (call("create_session", body).kind != ipc::Reply::Kind::resolved) error = "create_session failed";
        }
    }
    ~App() {
        transport.reset();
        std::error_code ec;
        fs::remove_all(home, ec);
    }
    ipc::Reply call(const std::string& name, std::string body) { return transport->call(name, ipc::JsonText{std::move(body)}); }
    // One call that must be answered; false (and the benchmark skipped) otherwise.
    bool call_ok(benchmark::State& state, const std::string& name, const std::string& body) {
        auto reply = call(name, body);
        if (reply.kind == ipc::Reply::Kind::rejected) {
            state.SkipWithError((name + " rejected: " + reply.message).c_str());
            return false;
        }
        benchmark::DoNotOptimize(reply.json.data());
        return true;
    }
    std::string project_body() const { return core::dump_json(nlohmann::json{{"projectPath", repo.string()}}); }
};

App& app() {
    static App a;
    return a;
}

bool ready(benchmark::State& state) {
    if (app().error) state.SkipWithError(app().error->c_str());
    return !app().error;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

template <class F>
double ms_of(F&& body) {
    auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Cached detection and the trivial command, alternating, each call's median.
void BM_DetectCachedBesideEcho(benchmark::State& state) {
    if (!ready(state)) return;
    auto& a = app();
    std::vector<double> detect, echo;
    for (auto _ : state) {
        bool ok = true;
        detect.push_back(ms_of([&] { ok = a.call_ok(state, "detect_all_tools_cached", "{}"); }));
        if (ok) echo.push_back(ms_of([&] { ok = a.call_ok(state, "bench_echo", R"({"n":7})"); }));
        if (!ok) break;
    }
    state.counters["detect_p50_ms"] = median(detect);
    state.counters["echo_p50_ms"] = median(echo);
    state.counters["ratio"] = median(detect) / std::max(median(echo), 1e-6);
}
BENCHMARK(BM_DetectCachedBesideEcho)->Iterations(400)->UseRealTime()->Unit(benchmark::kMillisecond);

// get_git_status on the project of `body` and the git command line it runs in `repo`,
// alternating, each call's median; `before_each` runs untimed before each of the two.
void status_beside_git(benchmark::State& state, App& a, const std::string& body, const std::filesystem::path& repo,
                       const std::function<void()>& before_each = [] {}) {
    auto direct = core::hidden_command("git");
    direct.cwd = repo;
    direct.args = {"-c", "core.quotepath=false", "status", "--porcelain=v1", "-b", "-uall"};
    std::vector<double> command, plain;
    for (auto _ : state) {
        bool ok = true;
        before_each();
        command.push_back(ms_of([&] { ok = a.call_ok(state, "get_git_status", body); }));
        before_each();
        plain.push_back(ms_of([&] {
            auto out = core::run_hidden(direct, 60s);
            ok = ok && out && out->success();
            benchmark::DoNotOptimize(out);
        }));
        if (!ok) {
            state.SkipWithError("git status failed");
            break;
        }
    }
    state.counters["command_p50_ms"] = median(command);
    state.counters["git_p50_ms"] = median(plain);
    state.counters["ratio"] = median(command) / std::max(median(plain), 1e-6);
}

void BM_GitStatusBesideGit(benchmark::State& state) {
    if (!ready(state)) return;
    auto& a = app();
    status_beside_git(state, a, a.project_body(), a.repo);
}
BENCHMARK(BM_GitStatusBesideGit)->Iterations(60)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same with one tracked file written again (the same bytes) before each call: no kept answer
// serves, and each status is a git run beside git's own.
void BM_GitStatusAfterAWriteBesideGit(benchmark::State& state) {
    if (!ready(state)) return;
    auto& a = app();
    const auto file = a.repo / file_path(1);
    const std::string text = fmt::format("file {}\nline two\n", 1);
    status_beside_git(state, a, a.project_body(), a.repo, [&] { std::ofstream(file, std::ios::binary | std::ios::trunc) << text; });
}
BENCHMARK(BM_GitStatusAfterAWriteBesideGit)->Iterations(60)->UseRealTime()->Unit(benchmark::kMillisecond);

// Seven everyday commands one after another, as the workbench asks them when it opens a
// project, then as many trivial calls: calls per second of each.
void run_mix(benchmark::State& state, const std::string& project_body) {
    auto& a = app();
    const std::vector<std::pair<std::string, std::string>> mix = {
        {"list_sessions", "{}"},
        {"get_all_settings", "{}"},
        {"detect_all_tools_cached", "{}"},
        {"get_git_status", project_body},
        {"list_directory", core::dump_json(nlohmann::json{{"path", (a.home / "work").string()}})},
        {"list_recent_projects", "{}"},
        {"get_instance_id", "{}"},
    };
    double mix_ms = 0, echo_ms = 0;
    std::size_t calls = 0;
    std::vector<std::vector<double>> each(mix.size());
    for (auto _ : state) {
        bool ok = true;
        for (std::size_t i = 0; ok && i < mix.size(); ++i) {
            const double ms = ms_of([&] { ok = a.call_ok(state, mix[i].first, mix[i].second); });
            each[i].push_back(ms);
            mix_ms += ms;
        }
        echo_ms += ms_of([&] {
            for (std::size_t i = 0; ok && i < mix.size(); ++i) ok = a.call_ok(state, "bench_echo", R"({"n":7})");
        });
        if (!ok) break;
        calls += mix.size();
    }
    for (std::size_t i = 0; i < mix.size(); ++i) state.counters[mix[i].first + "_p50_ms"] = median(each[i]);
    state.counters["mix_calls/s"] = static_cast<double>(calls) * 1000.0 / std::max(mix_ms, 1e-6);
    state.counters["echo_calls/s"] = static_cast<double>(calls) * 1000.0 / std::max(echo_ms, 1e-6);
}

void BM_EverydayMix(benchmark::State& state) {
    if (!ready(state)) return;
    run_mix(state, app().project_body());
}
BENCHMARK(BM_EverydayMix)->Iterations(60)->UseRealTime()->Unit(benchmark::kMillisecond);

// A clone of the everyday repository made for one benchmark run and removed after it, measured
// once it is as old as the file system's time granularity: before that no status can settle its
// index, git's own writes it back as racy as it found it.
struct FreshClone {
    fs::path dir;
    bool ok = false;
    FreshClone(const std::string& name, bool trusted) : dir(app().home / "clones" / name) {
        fs::remove_all(dir);
        fs::create_directories(dir.parent_path());
        ok = bench::git_ok(dir.parent_path(), {"clone", "-q", "--no-hardlinks", app().repo.string(), dir.string()});
        // Whether a checkout leaves its files racily clean depends on where it crosses a second;
        // the index dated to its first file makes every entry so, as a checkout within one second does.
        std::error_code ec;
        if (ok) fs::last_write_time(dir / ".git" / "index", fs::last_write_time(dir / file_path(0), ec), ec);
        ok = ok && !ec;
        if (ok && trusted)
            ok = app().call("git_set_project_trust", core::dump_json(nlohmann::json{{"projectPath", dir.string()}, {"trusted", true}})).kind ==
                 ipc::Reply::Kind::resolved;
        std::this_thread::sleep_for(git::limits::kIndexSettleTime);
    }
    ~FreshClone() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string body() const { return core::dump_json(nlohmann::json{{"projectPath", dir.string()}}); }
};

// get_git_status on one fresh clone beside plain `git status` on another, alternating, each
// call's median; the argument says whether the project is trusted.
void BM_FreshCloneStatusBesideGit(benchmark::State& state) {
    if (!ready(state)) return;
    auto& a = app();
    const bool trusted = state.range(0) != 0;
    FreshClone ours("status-ours", trusted), theirs("status-git", false);
    if (!ours.ok || !theirs.ok) return state.SkipWithError("cloning failed");
    status_beside_git(state, a, ours.body(), theirs.dir);
}
BENCHMARK(BM_FreshCloneStatusBesideGit)->ArgName("trusted")->Arg(0)->Arg(1)->Iterations(60)->UseRealTime()->Unit(benchmark::kMillisecond);

// The mix on a fresh clone, trusted or not.
void BM_FreshCloneEverydayMix(benchmark::State& state) {
    if (!ready(state)) return;
    FreshClone clone("mix", state.range(0) != 0);
    if (!clone.ok) return state.SkipWithError("cloning failed");
    run_mix(state, clone.body());
}
BENCHMARK(BM_FreshCloneEverydayMix)->ArgName("trusted")->Arg(0)->Arg(1)->Iterations(60)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
