// The start page's statistics: token statistics of Claude Code and Codex, live session usage, the
// dashboard and heat map (read-only queries) and the usage report, all on the blocking pool.
#include "commands/app_db.h"
#include "commands/groups.h"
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
Fallible<nlohmann::ordered_json> token_stats_answer(AppState& state, const char* provider_id,
                                                    Fallible<quotas::TokenStatsOverview> stats) {
    auto* db = TRY(app_db_for_message(state));
    if (!stats) return std::unexpected(stats.error());
    TRY(quotas::monthly_snapshot(*db, provider_id, *stats));
    return quotas::to_json(*stats);
}

}  // namespace

void register_dashboard_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    reg.async("get_token_stats", args(opt_bool("forceRefresh"), shared<AppState>("state")),
              [](std::optional<bool> force, AppState& state) {
                  return token_stats_answer(state, "claude-code",
                                            quotas::claude_token_stats().cached_claude_stats(force.value_or(false)));
              });
    reg.async("get_codex_token_stats", args(opt_bool("forceRefresh"), shared<AppState>("state")),
              [](std::optional<bool> force, AppState& state) {
                  return token_stats_answer(state, "codex",
                                            quotas::codex_token_stats().cached_codex_stats(force.value_or(false)));
              });
    reg.async("get_live_session_usage",
              args(str("providerId"), str("sessionRef"), opt_str("projectPath"), shared<AppState>("state")),
              [](const std::string& provider, const std::string& session, const std::optional<std::string>& project,
                 AppState& state) -> Fallible<nlohmann::ordered_json> {
                  auto* db = TRY(app_db_for_message(state));
                  auto usage = TRY(quotas::get_live_session_usage(*db, provider, session, project));
                  if (!usage) return nullptr;
                  return quotas::to_json(*usage);
              });
    reg.async("get_dashboard_stats", args(shared<AppState>("state")), [](AppState& state) -> Result<nlohmann::ordered_json> {
        auto* db = TRY(app_db(state));
        return database::to_json(TRY(database::get_dashboard_stats(db->read())));
    });
    reg.async("get_activity_heatmap", args(shared<AppState>("state"), opt_u32("days")),
              [](AppState& state, std::optional<std::uint32_t> days) -> Result<nlohmann::ordered_json> {
                  auto* db = TRY(app_db(state));
                  const auto listed = TRY(database::get_activity_heatmap(
                      db->read(), days.value_or(database::limits::kHeatmapDefaultDays)));
                  nlohmann::ordered_json out = nlohmann::ordered_json::array();
                  for (const auto& day : listed) out.push_back(database::to_json(day));
                  return out;
              });
    reg.async("generate_report", args(shared<AppState>("state"), str("startDate"), str("endDate"), str("savePath")),
              [](AppState& state, const std::string& start, const std::string& end,
                 const std::string& path) -> Fallible<void> {
                  auto* db = TRY(app_db_for_message(state));
                  return quotas::generate_report(*db, start, end, path);
              });
    reg.async("preview_report", args(shared<AppState>("state"), str("startDate"), str("endDate")),
              [](AppState& state, const std::string& start, const std::string& end) -> Fallible<std::string> {
                  auto* db = TRY(app_db_for_message(state));
                  return quotas::render_markdown(*db, start, end);
              });
}

}  // namespace tarnlex::commands
