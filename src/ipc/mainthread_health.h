#pragma once
// The main-thread health file: one line rewritten every 5 s by a plain thread, so a supervisor
// can tell a stuck main thread from a busy one and see which command holds it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "ipc/limits.h"

namespace tarnlex::ipc {

// "<seconds since the epoch> <ms the oldest in-flight command has held the main thread> <name>\n",
// with "0 -" when nothing is in flight.
std::string mainthread_health_line(std::chrono::system_clock::time_point now,
                                   const std::optional<std::pair<std::string, std::int64_t>>& oldest);

// Sleeps one interval, then rewrites the file (creating or truncating it, failures ignored),
// until stop is requested.
void run_mainthread_health(const std::filesystem::path& path, std::chrono::milliseconds interval, std::stop_token stop);

// Every interval forever.
[[noreturn]] void mainthread_health_loop(const std::filesystem::path& path, std::chrono::milliseconds interval);

// Starts the writer on its own detached thread (not a runtime task, so a blocked runtime cannot
// stop it). Set-up calls this when TARNLEX_MAINTHREAD_HEALTH_FILE is set, valid UTF-8 and not
// blank once trimmed, with the untrimmed value.
void spawn_mainthread_health_thread(std::filesystem::path path,
                                    std::chrono::milliseconds interval = limits::kHealthFileInterval);

}  // namespace tarnlex::ipc
