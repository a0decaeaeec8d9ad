/*
 * Takes each tool's statistics and passes them to monthly_snapshot, Claude Code first. A failed
 * scan or write ends only that tool's turn with a warning, so the other tool's months are still
 * stored.
 */
#include "quotas/snapshot_job.h"

#include "core/agent_tools.h"
#include "core/log.h"
#include "quotas/claude_token_stats.h"
#include "quotas/codex_token_stats.h"
#include "quotas/limits.h"
#include "quotas/monthly_snapshot.h"

namespace tarnlex::quotas {
namespace {

constexpr std::string_view kSnapshotJobLogTarget = "tarnlex_lib";

// Takes the statistics by value because monthly_snapshot merges stored months into them; here that
// merged copy is dropped, and only the table rows matter.
void snapshot_one(database::Database& db, std::string_view provider_id, const char* tag,
                  Fallible<TokenStatsOverview> stats) {
    if (!stats) {
        core::log::warn(kSnapshotJobLogTarget, "月度用量快照统计失败({}): {}", tag, stats.error());
        return;
    }
    if (auto stored = monthly_snapshot(db, std::string(provider_id), *stats); !stored)
        core::log::warn(kSnapshotJobLogTarget, "月度用量快照落库失败({}): {}", tag, stored.error());
}

}  // namespace

void snapshot_monthly_usage_pass(database::Database& db, ClaudeTokenStats& claude, CodexTokenStats& codex) {
    snapshot_one(db, core::kClaudeCode, "claude", claude.cached_claude_stats(false));
    snapshot_one(db, core::kCodex, "codex", codex.cached_codex_stats(false));
}

startup::PeriodicJob snapshot_monthly_usage_job(std::shared_ptr<database::Database> db) {
    // The callback shares ownership of the database, which therefore lives at least as long as the
    // job.
    return {"lib::snapshot_monthly_usage", limits::kSnapshotFirstDelay, limits::kSnapshotPeriod,
            [db = std::move(db)] { snapshot_monthly_usage_pass(*db, claude_token_stats(), codex_token_stats()); }};
}

}  // namespace tarnlex::quotas
