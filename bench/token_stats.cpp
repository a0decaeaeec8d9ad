// Token statistics over years of transcripts: the whole Claude Code tree scanned cold (empty file
// cache) and again from the file cache, the Codex tree, and one live-usage reading of a 200 MB
// transcript. The corpus is written once into the build folder by bench/usage_corpus.py (seeded:
// about 500 MB in 1,085 files over 40 projects, plus a Codex tree) and read once before the runs,
// so the page cache is warm; report the median of five. Peak memory of a cold scan is measured in
// a child process that does nothing else.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/child_process.h"
#include "quotas/claude_token_stats.h"
#include "quotas/codex_token_stats.h"
#include "quotas/live_usage.h"
#include "usage_corpus.h"

namespace {

namespace fs = std::filesystem;
using namespace tarnlex::quotas;

constexpr int kLiveMegabytes = 200;

using tarnlex::bench::generated_corpus;
using tarnlex::bench::warm_page_cache;

const fs::path& tree_home() {
    static const fs::path home = [] {
        fs::path h = generated_corpus("tree", {});
        ::setenv("CLAUDE_CONFIG_DIR", (h / ".claude").c_str(), 1);
        ::setenv("CODEX_HOME", (h / ".codex").c_str(), 1);
        warm_page_cache(h);
        return h;
    }();
    return home;
}

double tree_megabytes(const fs::path& root) {
    std::uintmax_t bytes = 0;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) bytes += e.file_size();
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

void BM_ClaudeScanCold(benchmark::State& state) {
    tree_home();
    std::uint32_t sessions = 0;
    for (auto _ : state) {
        ClaudeTokenStats stats;  // empty file cache
        auto overview = stats.scan_claude_projects();
        if (!overview) return state.SkipWithError(overview.error().c_str());
        sessions = overview->total_sessions;
    }
    state.counters["sessions"] = sessions;
    state.counters["MB"] = tree_megabytes(tree_home() / ".claude/projects");
}
BENCHMARK(BM_ClaudeScanCold)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->MeasureProcessCPUTime()->UseRealTime();

// The same scan in a fresh process of this program that does nothing else (see
// scan_once_when_asked below): its maximum resident size is the scan's peak.
void BM_ClaudeScanColdPeakRss(benchmark::State& state) {
    tree_home();
    double peak_mib = 0;
    for (auto _ : state) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::setenv("TARNLEX_BENCH_SCAN_ONCE", "1", 1);
            ::execl("/proc/self/exe", "bench_token_stats", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        rusage usage{};
        ::wait4(child, &status, 0, &usage);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return state.SkipWithError("the scan failed");
        peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
    }
    state.counters["peak_rss_MiB"] = peak_mib;
}
BENCHMARK(BM_ClaudeScanColdPeakRss)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseRealTime();

void BM_ClaudeScanFromFileCache(benchmark::State& state) {
    tree_home();
    ClaudeTokenStats stats;
    if (!stats.scan_claude_projects()) return state.SkipWithError("the first scan failed");
    for (auto _ : state) {
        auto overview = stats.cached_claude_stats(true);  // forced: every file looked at, none read
        if (!overview) return state.SkipWithError(overview.error().c_str());
        benchmark::DoNotOptimize(overview);
    }
}
BENCHMARK(BM_ClaudeScanFromFileCache)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->MeasureProcessCPUTime()->UseRealTime();

void BM_CodexScan(benchmark::State& state) {
    tree_home();
    std::uint32_t sessions = 0;
    for (auto _ : state) {
        CodexTokenStats stats;
        auto overview = stats.scan_rollouts();
        if (!overview) return state.SkipWithError(overview.error().c_str());
        sessions = overview->total_sessions;
    }
    state.counters["sessions"] = sessions;
    state.counters["MB"] = tree_megabytes(tree_home() / ".codex/sessions");
}
BENCHMARK(BM_CodexScan)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->MeasureProcessCPUTime()->UseRealTime();

// The plain reading of the same tree, once: the reference the fast one must equal exactly.
void BM_ClaudeScanPlainReference(benchmark::State& state) {
    tree_home();
    for (auto _ : state) {
        ClaudeTokenStats stats;
        auto plain = stats.scan_claude_projects(ScanReading::Plain);
        auto fast = stats.scan_claude_projects(ScanReading::Fast);
        if (!plain || !fast) return state.SkipWithError("a scan failed");
        if (to_json(*plain) != to_json(*fast)) return state.SkipWithError("the fast and the plain overview differ");
        CodexTokenStats codex;
        if (to_json(*codex.scan_rollouts(ScanReading::Plain)) != to_json(*codex.scan_rollouts(ScanReading::Fast)))
            return state.SkipWithError("the fast and the plain Codex overview differ");
    }
}
BENCHMARK(BM_ClaudeScanPlainReference)->Unit(benchmark::kMillisecond)->Iterations(1)->MeasureProcessCPUTime()->UseRealTime();

void BM_LiveUsage200MB(benchmark::State& state) {
    const fs::path home = generated_corpus("live", {"--live-mb", std::to_string(kLiveMegabytes)});
    const std::string saved = std::getenv("CLAUDE_CONFIG_DIR") ? std::getenv("CLAUDE_CONFIG_DIR") : "";
    ::setenv("CLAUDE_CONFIG_DIR", (home / ".claude").c_str(), 1);
    std::uint32_t turns = 0;
    for (auto _ : state) {
        auto usage = read_live_usage("claude-code", "live-session", "/home/dev/live");
        if (!usage || !*usage) return state.SkipWithError("no usage read");
        turns = (*usage)->turn_count;
    }
    ::setenv("CLAUDE_CONFIG_DIR", saved.c_str(), 1);
    state.counters["turns"] = turns;
    state.counters["MB"] = tree_megabytes(home / ".claude/projects");
}
BENCHMARK(BM_LiveUsage200MB)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->MeasureProcessCPUTime()->UseRealTime();

// In the child of BM_ClaudeScanColdPeakRss: one cold scan, then exit before the benchmarks start.
const bool kScannedOnce = [] {
    if (!std::getenv("TARNLEX_BENCH_SCAN_ONCE")) return false;
    ClaudeTokenStats stats;
    std::_Exit(stats.scan_claude_projects() ? 0 : 1);
}();

}  // namespace
