/*
 * Closes the session rows left active with one UPDATE under the main connection's lock, logging
 * only when rows changed.
 */
#include "startup/stale_sessions.h"

#include <fmt/format.h>

#include "core/file_logs.h"
#include "core/log.h"
#include "database/database.h"

namespace tarnlex::startup {
namespace {

constexpr std::string_view kLogTarget = "tarnlex_lib";

}  // namespace

std::int64_t close_stale_sessions(database::Database& db) {
    auto guard = database::lock_conn(db.main());
    if (!guard) return 0;
    auto changed = guard->conn().execute("UPDATE sessions SET status = 'closed' WHERE status = 'active'");
    // A failed statement and an empty match both give 0, so callers cannot tell them apart.
    if (!changed || *changed <= 0) return 0;
    core::startup_log(fmt::format("已将 {} 个残留 active 会话标记为 closed", *changed));
    core::log::info(kLogTarget, "启动清理: {} 个残留 active 会话 → closed", *changed);
    return *changed;
}

}  // namespace tarnlex::startup
