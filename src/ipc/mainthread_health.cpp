/*
 * Reports regularly, from a separate thread, which command has been in flight longest. Each round
 * waits, reads the in-flight registry, formats one line and replaces the file's content with it.
 */
#include "ipc/mainthread_health.h"

#include <condition_variable>
#include <fmt/format.h>
#include <fstream>
#include <mutex>
#include <thread>

#include "ipc/inflight.h"
#include "ipc/limits.h"

namespace tarnlex::ipc {

std::string mainthread_health_line(std::chrono::system_clock::time_point now,
                                   const std::optional<std::pair<std::string, std::int64_t>>& oldest) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    if (secs < 0) secs = 0;
    if (!oldest) return fmt::format("{} 0 -\n", secs);
    return fmt::format("{} {} {}\n", secs, oldest->second, oldest->first);
}

void run_mainthread_health(const std::filesystem::path& path, std::chrono::milliseconds interval, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    for (;;) {
        {
            std::unique_lock lock(mutex);
            // The predicate is never true, so the wait ends only by time-out or stop and returns
            // false both ways; stop_requested() tells the two apart.
            if (wake.wait_for(lock, stop, interval, [] { return false; }) || stop.stop_requested()) return;
        }
        // The registry lock is released again before the file is opened, so a slow disk does not
        // hold up the gate.
        auto line = mainthread_health_line(std::chrono::system_clock::now(), oldest_inflight_command());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << line;  // a failed write is retried at the next interval
    }
}

void mainthread_health_loop(const std::filesystem::path& path, std::chrono::milliseconds interval) {
    run_mainthread_health(path, interval, std::stop_token{});
    std::abort();  // unreachable: a default stop token is never stopped
}

void spawn_mainthread_health_thread(std::filesystem::path path, std::chrono::milliseconds interval) {
    // The lambda owns the path because the loop takes it by reference and outlives this call.
    std::thread([path = std::move(path), interval] { mainthread_health_loop(path, interval); }).detach();
}

}  // namespace tarnlex::ipc
