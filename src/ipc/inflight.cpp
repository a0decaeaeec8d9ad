/*
 * Keeps the process's list of running commands behind one mutex and reports the front entry.
 */
#include "ipc/inflight.h"

namespace tarnlex::ipc {
namespace {

struct Registry {
    std::mutex mutex;
    std::vector<InflightCommand> entries;
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

InflightGuard lock_inflight_commands() {
    auto& r = registry();
    return InflightGuard{std::unique_lock(r.mutex), r.entries};
}

std::optional<std::pair<std::string, std::int64_t>> oldest_inflight_command(std::chrono::steady_clock::time_point now) {
    auto guard = lock_inflight_commands();
    if (guard.entries.empty()) return std::nullopt;
    const auto& oldest = guard.entries.front();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - oldest.started).count();
    // The default now is read before the lock is taken, so an entry pushed in between can start
    // later than now; that negative age becomes 0.
    return std::pair{oldest.command, static_cast<std::int64_t>(ms < 0 ? 0 : ms)};
}

}  // namespace tarnlex::ipc
