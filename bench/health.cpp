// The memory tools and the bundle on the calling thread, as the commands run them: the process
// listing with about 500 processes on the machine (target 50 ms), the commit status (1 ms), the
// web engine's installed version (the watcher's check), and
// the diagnostic bundle of 20 MiB of logs (500 ms, with the counter peak_rss_growth_mib at most 16:
// the logs are streamed into the archive, never held whole).
#include <benchmark/benchmark.h>

#include <csignal>
#include <dirent.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

#include "diagnostics/bundle.h"
#include "memory_reclaim/commit.h"
#include "memory_reclaim/proc_files.h"
#include "memory_reclaim/reclaim.h"
#include "platform/webview_runtime.h"

namespace {

namespace fs = std::filesystem;
namespace mr = tarnlex::memory_reclaim;

std::size_t process_count() {
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc")) {
        while (dirent* e = ::readdir(d)) n += e->d_name[0] >= '1' && e->d_name[0] <= '9';
        ::closedir(d);
    }
    return n;
}

// Sleeping children until the machine holds about `total` processes; ended with the fixture.
struct Sleepers {
    std::vector<pid_t> pids;
    explicit Sleepers(std::size_t total) {
        for (std::size_t have = process_count(); have < total; ++have) {
            pid_t pid = ::fork();
            if (pid == 0) {
                ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
                ::_exit(127);
            }
            if (pid > 0) pids.push_back(pid);
        }
    }
    ~Sleepers() {
        for (pid_t pid : pids) ::kill(pid, SIGKILL);
        for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
    }
};

void BM_ListReclaimCandidates(benchmark::State& state) {
    Sleepers sleepers(500);
    for (auto _ : state) benchmark::DoNotOptimize(mr::list_reclaim_candidates(0, {}));
    state.counters["processes"] = static_cast<double>(process_count());
}
BENCHMARK(BM_ListReclaimCandidates)->Unit(benchmark::kMillisecond);

void BM_GetCommitStatus(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(mr::get_commit_status());
}
BENCHMARK(BM_GetCommitStatus)->Unit(benchmark::kMicrosecond);

// The runtime watcher's minute: the installed web engine's version from the package database.
// With the memory sample every 5 s and this every 60 s, the monitors' share of one core is
// (commit status / 5 s + this / 60 s).
void BM_WebviewRuntimeState(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(tarnlex::platform::webview_runtime_state());
}
BENCHMARK(BM_WebviewRuntimeState)->Unit(benchmark::kMillisecond);

std::uint64_t status_kib(const char* key) {
    auto text = mr::read_proc_file("/proc/self/status");
    return text ? mr::kb_field(*text, key).value_or(0) / 1024 : 0;
}

void BM_ExportDiagnosticBundle(benchmark::State& state) {
    const fs::path dir = fs::temp_directory_path() / fmt::format("tarnlex-bench-bundle-{}", ::getpid());
    fs::create_directories(dir / "logs");
    // Four logs of 5 MiB: lines as the logs write them, a key now and then for the redaction.
    for (int f = 0; f < 4; ++f) {
        std::ofstream out(dir / "logs" / fmt::format("tarnlex-{}.log", f));
        std::size_t written = 0;
        for (int i = 0; written < 5u * 1048576; ++i) {
            std::string line = i % 500 == 0 ? fmt::format("[2026-12-15 09:00:00.{:03}] request key=sk-ant-api03-{:020} sent\n", i % 1000, i)
                                            : fmt::format("[2026-12-15 09:00:00.{:03}] [setup] step {} finished in {} ms\n", i % 1000, i, i % 97);
            out << line;
            written += line.size();
        }
    }
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak resident size
    const std::uint64_t before = status_kib("VmRSS");
    for (auto _ : state) {
        auto count = tarnlex::diagnostics::export_diagnostic_bundle(dir / "bundle.zip", std::string("report"), dir / "logs");
        if (!count || *count != 5) state.SkipWithError("the bundle was not written");
    }
    const std::uint64_t peak = status_kib("VmHWM");
    state.counters["peak_rss_growth_mib"] = static_cast<double>(peak > before ? peak - before : 0) / 1024.0;
    fs::remove_all(dir);
}
BENCHMARK(BM_ExportDiagnosticBundle)->Unit(benchmark::kMillisecond);

}  // namespace
