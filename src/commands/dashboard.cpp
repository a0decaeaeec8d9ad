// The start page's dashboard and heat map: read-only queries on the blocking pool.
#include "commands/app_db.h"
#include "commands/groups.h"
#include "database/dashboard.h"
#include "database/limits.h"
#include "ipc/registrar.h"

namespace tarnlex::commands {

using namespace ipc::params;
using startup::AppState;

void register_dashboard_commands(ipc::Registrar& reg) {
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
}

}  // namespace tarnlex::commands
