/*
 * Deletes expired rows from two tables of the main database and wraps that pass as a periodic job.
 * The two deletions are independent: a failure of the first is logged and the second still runs.
 */
#include "startup/housekeeping.h"

#include <fmt/format.h>

#include "core/log.h"
#include "database/database.h"
#include "startup/limits.h"

namespace tarnlex::startup {
namespace {

constexpr std::string_view kLogTarget = "tarnlex_lib";

// The guard lives for this one statement, so the connection is released between the two deletions.
Result<std::int64_t> execute_on_main(database::Database& db, std::string_view sql, const std::string& param) {
    auto guard = TRY(database::lock_conn(db.main()));
    return guard->execute(sql, param);
}

}  // namespace

// The retention is bound as a negative number: 7 days gives "-7", which the SQL joins to "-7 day",
// a cutoff one week back. COALESCE makes a null workspace_id count as local; otherwise NOT LIKE
// would yield null and the row would never be deleted.
void auto_clean_trash_pass(database::Database& db) {
    // Remote sessions stay: their transcripts live on the remote host.
    auto trashed = execute_on_main(
        db,
        "DELETE FROM sessions WHERE deleted_at IS NOT NULL AND deleted_at < datetime('now', ?1 || ' day', "
        "'localtime') AND COALESCE(workspace_id, 'local') NOT LIKE 'remote:%'",
        std::to_string(-limits::kTrashRetentionDays));
    if (!trashed) core::log::error(kLogTarget, "垃圾桶清理失败: {}", trashed.error().display());
    else if (*trashed > 0)
        core::log::info(kLogTarget, "垃圾桶自动清理：已永久删除 {} 个超过 {} 天的会话", *trashed, limits::kTrashRetentionDays);

    auto audited = execute_on_main(db, "DELETE FROM mcp_audit_log WHERE ts < datetime('now', 'localtime', ?1)",
                                   fmt::format("-{} days", limits::kMcpAuditRetentionDays));
    if (!audited) core::log::warn(kLogTarget, "MCP 审计表清理失败: {}", audited.error().display());
    else if (*audited > 0)
        core::log::info(kLogTarget, "MCP 审计表已清理 {} 行（保留最近 {} 天）", *audited, limits::kMcpAuditRetentionDays);
}

PeriodicJob auto_clean_trash_job(std::shared_ptr<database::Database> db) {
    // The closure shares ownership, so the database outlives every pass of the job.
    return {"startup::auto_clean_trash", limits::kTrashCleanFirstDelay, limits::kTrashCleanPeriod,
            [db = std::move(db)] { auto_clean_trash_pass(*db); }};
}

}  // namespace tarnlex::startup
