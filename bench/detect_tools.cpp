// Detection of all nine tools on a machine where three are installed (Claude Code, Codex and
// Gemini CLI from npm, on PATH): a cold detection runs every tool; a cached one answers from
// cli_tools. The tools are installed once into <build>/npm-tools (the provider tests share it).
#include <benchmark/benchmark.h>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sys/file.h>
#include <unistd.h>

#include "core/child_process.h"
#include "database/database.h"
#include "providers/registry.h"
#include "providers/sqlite_tool_store.h"
#include "providers/tool_commands.h"

namespace fs = std::filesystem;
using namespace tarnlex;
using namespace std::chrono_literals;

namespace {

fs::path build_dir() {
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path();
}

// Installs the three CLIs once (shared with the tests, guarded by the same lock file).
std::optional<std::string> ensure_tools(const fs::path& dir) {
    int fd = ::open((dir.string() + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (fd >= 0) ::flock(fd, LOCK_EX);
    std::optional<std::string> error;
    if (!fs::exists(dir / ".installed")) {
        core::Command cmd = core::hidden_command("npm");
        cmd.args = {"install", "-g", "--prefix", dir.string(), "--no-audit", "--no-fund",
                    "@anthropic-ai/claude-code", "@openai/codex", "@google/gemini-cli"};
        cmd.set_env("npm_config_cache", (dir.parent_path() / "npm-cache").string());
        auto out = core::run_hidden(cmd, 600s);
        if (out && out->success()) std::ofstream(dir / ".installed") << "ok\n";
        else error = "npm install failed (is the npm registry reachable?)";
    }
    if (fd >= 0) ::close(fd);
    return error;
}

class ToolsDb {
public:
    explicit ToolsDb(const fs::path& file) {
        db = *database::Database::open(file);
        store = std::make_shared<providers::SqliteToolStore>(db);
    }
    void exec(const char* sql) { (void)(*database::lock_conn(db->main()))->exec(sql); }
    std::shared_ptr<database::Database> db;
    std::shared_ptr<providers::SqliteToolStore> store;
};

struct Fixture {
    fs::path tools = build_dir() / "npm-tools";
    std::optional<std::string> error;
    fs::path scratch;
    std::shared_ptr<const providers::ProviderRegistry> registry;

    Fixture() {
        error = ensure_tools(tools);
        scratch = fs::temp_directory_path() / ("tarnlex-bench-detect-" + std::to_string(::getpid()));
        fs::create_directories(scratch / "home");
        const char* path = std::getenv("PATH");
        ::setenv("PATH", ((tools / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
        ::setenv("HOME", (scratch / "home").c_str(), 1);
        ::setenv("TARNLEX_LOG_DIR", (scratch / "logs").c_str(), 1);
        registry = std::make_shared<const providers::ProviderRegistry>(providers::registry::make_default_registry());
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(scratch, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_DetectAllCold(benchmark::State& state) {
    auto& f = fixture();
    if (f.error) return state.SkipWithError(f.error->c_str());
    ToolsDb db(f.scratch / "cold.db");
    std::size_t installed = 0;
    for (auto _ : state) {
        auto rows = providers::detect_all_tools(*f.registry, *db.store);
        installed = 0;
        for (const auto& r : rows) installed += r.is_installed;
        benchmark::DoNotOptimize(rows);
    }
    state.counters["installed"] = static_cast<double>(installed);
}
BENCHMARK(BM_DetectAllCold)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The answer the front-end waits for. With three of nine tools installed the six missing rows
// keep the table stale, so each call also starts a background refresh; the benchmark waits for
// that refresh outside the timed part.
void BM_DetectAllCachedStaleTable(benchmark::State& state) {
    auto& f = fixture();
    if (f.error) return state.SkipWithError(f.error->c_str());
    ToolsDb db(f.scratch / "stale.db");
    (void)providers::detect_all_tools(*f.registry, *db.store);
    std::mutex mutex;
    std::condition_variable cv;
    int refreshed = 0;
    auto emit = [&](std::string_view name, const nlohmann::json&) {
        if (name != providers::kVersionsUpdatedEvent) return;
        std::lock_guard lock(mutex);
        ++refreshed;
        cv.notify_all();
    };
    int expected = 0;
    for (auto _ : state) {
        auto rows = providers::detect_all_tools_cached(*f.registry, db.store, emit);
        benchmark::DoNotOptimize(rows);
        state.PauseTiming();
        ++expected;
        std::unique_lock lock(mutex);
        cv.wait_for(lock, 60s, [&] { return refreshed >= expected; });
        state.ResumeTiming();
    }
}
BENCHMARK(BM_DetectAllCachedStaleTable)->Unit(benchmark::kMicrosecond)->Iterations(5)->UseRealTime();

// A table where every tool has a recent version: one read, no refresh.
void BM_DetectAllCachedFreshTable(benchmark::State& state) {
    auto& f = fixture();
    if (f.error) return state.SkipWithError(f.error->c_str());
    ToolsDb db(f.scratch / "fresh.db");
    (void)providers::detect_all_tools(*f.registry, *db.store);
    db.exec("UPDATE cli_tools SET version = COALESCE(version, '1.0.0')");
    for (auto _ : state) {
        auto rows = providers::detect_all_tools_cached(*f.registry, db.store, {});
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_DetectAllCachedFreshTable)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
