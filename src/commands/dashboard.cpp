// The start page's statistics: token statistics of Claude Code and Codex, live session usage, the
// dashboard and heat map (read-only queries) and the usage report, all on the blocking pool.
#include "commands/app_db.h"
#include "commands/groups.h"
#include "core/agent_tools.h"
#include "database/dashboard.h"
#include "database/limits.h"
#include "ipc/registrar.h"
#include "quotas/claude_token_stats.h"
#include "quotas/codex_token_stats.h"
#include "quotas/live_usage.h"
#include "quotas/monthly_snapshot.h"
#include "quotas/usage_report.h"

namespace tarnlex::commands {

using startup::AppState;

namespace {

// A tool's statistics after their monthly snapshot.
Fallible<quotas::TokenStatsOverview> token_stats_answer(database::Database& db, std::string_view provider_id,
                                                        Fallible<quotas::TokenStatsOverview> stats) {
    // When the statistics could not be read, TRY returns that failure here, so no snapshot is
    // attempted for figures that do not exist.
    auto overview = TRY(std::move(stats));
    // The snapshot comes before the answer, and its failure becomes the command's failure: the
    // caller then gets no statistics, even though they were computed.
    TRY(quotas::monthly_snapshot(db, std::string(provider_id), overview));
    return overview;
}

}  // namespace

// The entries in args stand in the same order as the lambda's parameters, so a parameter added to
// one has to be added at the same place in the other.
void register_dashboard_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    reg.async("get_token_stats", args(opt_bool("forceRefresh"), db()),
              [](std::optional<bool> force, database::Database& db) {
                  // A missing forceRefresh counts as false. The provider id passed here labels the
                  // snapshot, so it has to match the source of the statistics beside it.
                  return token_stats_answer(db, core::kClaudeCode,
                                            quotas::claude_token_stats().cached_claude_stats(force.value_or(false)));
              });
    reg.async("get_codex_token_stats", args(opt_bool("forceRefresh"), db()),
              [](std::optional<bool> force, database::Database& db) {
                  return token_stats_answer(db, core::kCodex,
                                            quotas::codex_token_stats().cached_codex_stats(force.value_or(false)));
              });
    reg.async("get_live_session_usage",
              args(str("providerId"), str("sessionRef"), opt_str("projectPath"), db()),
              [](const std::string& provider, const std::string& session, const std::optional<std::string>& project,
                 database::Database& db) { return quotas::get_live_session_usage(db, provider, session, project); });
    reg.async("get_dashboard_stats", args(db()),
              [](database::Database& db) { return database::get_dashboard_stats(db.read()); });
    // The default number of days applies only when the argument is absent; an explicit 0 is handed
    // to the query as it is.
    reg.async("get_activity_heatmap", args(db(), opt_u32("days")),
              [](database::Database& db, std::optional<std::uint32_t> days) {
                  return database::get_activity_heatmap(db.read(), days.value_or(database::limits::kHeatmapDefaultDays));
              });
    // The caller gets back only success or a failure, since the report goes to savePath;
    // preview_report takes the same two dates and returns the text instead.
    reg.async("generate_report", args(db(), str("startDate"), str("endDate"), str("savePath")),
              [](database::Database& db, const std::string& start, const std::string& end,
                 const std::string& path) -> Fallible<void> {
                  return quotas::generate_report(db, start, end, path);
              });
    reg.async("preview_report", args(db(), str("startDate"), str("endDate")),
              [](database::Database& db, const std::string& start, const std::string& end) -> Fallible<std::string> {
                  return quotas::render_markdown(db, start, end);
              });
}

}  // namespace tarnlex::commands
