// Start-up of tarnlex under a private X server: from spawning the executable to the first
// command the page has answered, and the resident memory of the process (and of its web
// processes) at that moment. Needs Xvfb; skips otherwise.
#include <benchmark/benchmark.h>

#include <chrono>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "core/long_lived_child.h"
#include "shell/xvfb.h"

#include "proc_status.h"

namespace fs = std::filesystem;
using namespace tarnlex;

namespace {

const fs::path kApp = fs::path(TARNLEX_BENCH_BIN_DIR) / "tarnlex";

// VmRSS of pid in KiB, 0 when unknown.
long rss_kib(int pid) { return tarnlex::bench::status_kib(pid, "VmRSS:"); }

// Summed VmRSS of pid's direct children (the web engine's processes).
long children_rss_kib(int pid) {
    // Visits each numeric folder in /proc and compares its parent pid. Grandchildren are not
    // counted, and the sum is 0 when /proc cannot be opened.
    long total = 0;
    DIR* proc = opendir("/proc");
    while (dirent* e = proc ? readdir(proc) : nullptr) {
        int child = std::atoi(e->d_name);
        // Names such as "self" or "meminfo" turn into 0 here and are passed over.
        if (child <= 0) continue;
        // A process may end between the directory read and this open; the stream then yields no
        // lines and nothing is added.
        std::ifstream in(std::string("/proc/") + e->d_name + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("PPid:", 0) == 0 && std::atoi(line.c_str() + 5) == pid) total += rss_kib(child);
    }
    if (proc) closedir(proc);
    return total;
}

void BM_StartToFirstAnsweredCommand(benchmark::State& state) {
    // One X server serves all iterations, and its own start is not part of the measured time.
    static testing::Xvfb x;
    if (x.display().empty()) {
        state.SkipWithError(("no X server: " + x.error()).c_str());
        return;
    }
    double in_process_ms = 0, rss_mb = 0, web_rss_mb = 0;
    for (auto _ : state) {
        fs::path home = fs::temp_directory_path() / ("tarnlex-bench-" + std::to_string(::getpid()));
        // Each iteration begins with an empty home, so no log line or cached data from the
        // previous start can be mistaken for this one.
        fs::remove_all(home);
        fs::create_directories(home);
        auto cmd = core::hidden_command(kApp.string());
        cmd.set_env("DISPLAY", x.display())
            .set_env("HOME", home.string())
            .set_env("XDG_DATA_HOME", (home / "data").string())
            .set_env("XDG_CACHE_HOME", (home / "cache").string())
            .set_env("TARNLEX_LOG_DIR", (home / "logs").string())
            .set_env("TARNLEX_NO_WATCHDOG", "1");
        // With WAYLAND_DISPLAY gone, the app is not pointed at the desktop's own Wayland session
        // instead of the private X server.
        cmd.env_remove = {"WAYLAND_DISPLAY", "TARNLEX_SUPERVISED"};
        auto start = std::chrono::steady_clock::now();
        auto pid = core::spawn_long_lived(cmd, {true, false});
        if (!pid) {
            state.SkipWithError("cannot start tarnlex");
            return;
        }
        static const std::regex answered(R"(前端首个命令已应答 \((\d+) ms\))");
        std::smatch m;
        bool seen = false;
        auto deadline = start + std::chrono::seconds(60);
        // The log is read again from its beginning on each pass; until the app creates it, the
        // text is just empty. The 5 ms pause sets how finely the end of start-up is seen.
        while (!seen && std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(home / "logs/tarnlex-startup.log");
            std::string text((std::istreambuf_iterator<char>(in)), {});
            seen = std::regex_search(text, m, answered);
            if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Taken before memory is read and the process stopped, so neither counts as start-up time.
        auto elapsed = std::chrono::steady_clock::now() - start;
        if (seen) {
            in_process_ms = std::stod(m[1]);
            // Both memory readings need the process alive, so they come before stop_child.
            rss_mb = rss_kib(*pid) / 1024.0;
            web_rss_mb = children_rss_kib(*pid) / 1024.0;
        }
        core::stop_child(*pid, std::chrono::seconds(5));
        // Cleaning up before the check below removes the folder after a timeout too.
        fs::remove_all(home);
        if (!seen) {
            state.SkipWithError("the page answered no command within 60 s");
            return;
        }
        // With UseManualTime only this value is reported; preparing the home and stopping the app
        // are left out.
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    }
    // These three counters hold the last iteration's readings, not averages.
    state.counters["in_process_ms"] = in_process_ms;
    state.counters["rss_MiB"] = rss_mb;
    state.counters["web_children_rss_MiB"] = web_rss_mb;
}
BENCHMARK(BM_StartToFirstAnsweredCommand)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
