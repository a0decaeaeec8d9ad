#pragma once
// The commands currently holding the main thread, oldest first. The gate pushes and pops; the
// health-file thread reads the oldest entry at any moment.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnlex::ipc {

struct InflightCommand {
    std::string command;
    std::chrono::steady_clock::time_point started;
};

// The registry's entries, held under its lock for as long as this lives. Keep it short: the gate
// waits on this lock on the main thread. (A C++ lock is never poisoned: a panic ends the process.)
struct InflightGuard {
    std::unique_lock<std::mutex> lock;
    std::vector<InflightCommand>& entries;
};

InflightGuard lock_inflight_commands();

// The oldest command in flight and how long it has held the main thread, in whole milliseconds.
std::optional<std::pair<std::string, std::int64_t>> oldest_inflight_command(
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace tarnlex::ipc
