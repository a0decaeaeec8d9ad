// The quota monitor commands: thin declarations over quota_monitor/monitor.h.
#include "commands/app_db.h"
#include "commands/groups.h"
#include "ipc/registrar.h"
#include "proxies/network_proxy.h"
#include "quota_monitor/claude_usage.h"
#include "quota_monitor/monitor.h"
#include "startup/app_state.h"

namespace tarnlex::commands {

using startup::AppState;
using nlohmann::ordered_json;
namespace qm = quota_monitor;

// These commands take the database as a shared pointer, because the fetch context and the monitors
// are built from the pointer itself. Calls that need only a reference get *db.
void register_quota_monitor_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    reg.async("get_claude_quota", args(shared_db(), opt_bool("force")),
              [](std::shared_ptr<database::Database>& db, std::optional<bool> force) -> Fallible<ordered_json> {
                  // Leaving force out means the same as false.
                  const bool forced = force.value_or(false);
                  // The memory cache is cleared before the fetch, so a forced call cannot be
                  // answered from it. The flag is also passed to fetch_with_cache below.
                  if (forced) qm::clear_memory_cache();
                  // One read supplies both the endpoints and the settings that choose the proxy,
                  // so the two agree within a fetch.
                  const auto pass = qm::read_pass_settings(*db);
                  qm::FetchContext ctx{db, std::nullopt, pass.endpoints, &qm::real_clock(), std::nullopt};
                  // The proxy must be set before the fetch, since the context is built first and
                  // then completed here.
                  ctx.proxy = proxies::outbound_proxy(pass.settings, qm::kClaudeCode);
                  auto usage = qm::fetch_with_cache(ctx, forced);
                  // The result has three outcomes: a string becomes the command's error, a quota
                  // becomes JSON, and anything else reaches the last return and is a successful
                  // null.
                  if (auto* failure = std::get_if<std::string>(&usage)) return std::unexpected(std::move(*failure));
                  if (auto* quota = std::get_if<qm::ClaudeQuota>(&usage)) return qm::to_json(*quota);
                  return nullptr;
              });
    reg.sync("list_quota_accounts", args(shared_db()), [](std::shared_ptr<database::Database>& db) {
        auto monitor = qm::make_monitor(db);
        return qm::list_quota_accounts(monitor);
    });
    // A monitor is built for this call and dropped at its end, as in the listing and the refresh.
    reg.async("run_quota_check_now", args(shared_db()), [](std::shared_ptr<database::Database>& db) -> Result<std::int64_t> {
        auto monitor = qm::make_monitor(db);
        return qm::run_due_probes(monitor);
    });
    reg.async("refresh_all_quota_accounts", args(shared_db()), [](std::shared_ptr<database::Database>& db) -> Fallible<std::int64_t> {
        auto monitor = qm::make_monitor(db);
        return qm::refresh_all_quota_accounts(monitor);
    });
    reg.sync("quota_mark_exhausted", args(shared_db(), str("toolId"), opt_str("resetHint")),
             [](std::shared_ptr<database::Database>& db, const std::string& tool, const std::optional<std::string>& hint) {
                 return qm::quota_mark_exhausted(*db, tool, hint);
             });
    reg.sync("list_quota_tool_capabilities", args(shared_db()), [](std::shared_ptr<database::Database>& db) {
        return qm::list_quota_tool_capabilities(*db);
    });
    reg.sync("set_quota_tool_enabled", args(shared_db(), str("toolId"), boolean("enabled")),
             [](std::shared_ptr<database::Database>& db, const std::string& tool, bool enabled) -> Result<void> {
                 return qm::set_quota_tool_enabled(*db, tool, enabled);
             });
    // One flag applies to the whole list: ["a", "b"] with false asks for both profiles to be taken
    // out.
    reg.sync("set_quota_account_enrolled", args(shared_db(), strs("profileIds"), boolean("enrolled")),
             [](std::shared_ptr<database::Database>& db, const std::vector<std::string>& ids, bool enrolled) -> Result<void> {
                 return qm::set_quota_account_enrolled(*db, ids, enrolled);
             });
}

}  // namespace tarnlex::commands
