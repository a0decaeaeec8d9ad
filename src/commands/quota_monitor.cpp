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

namespace {

Fallible<std::shared_ptr<database::Database>> quota_db(AppState& state) {
    TRY(app_db_for_message(state));
    return state.db;
}

template <class T>
Fallible<T> quota_message(Result<T> result) {
    if (!result) return std::unexpected(result.error().display());
    return std::move(*result);
}

}  // namespace

void register_quota_monitor_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    reg.async("get_claude_quota", args(shared<AppState>("state"), opt_bool("force")),
              [](AppState& state, std::optional<bool> force) -> Fallible<ordered_json> {
                  auto db = TRY(quota_db(state));
                  const bool forced = force.value_or(false);
                  if (forced) qm::clear_memory_cache();
                  const auto pass = qm::read_pass_settings(*db);
                  qm::FetchContext ctx{db, std::nullopt, pass.endpoints, &qm::real_clock(), std::nullopt};
                  ctx.proxy = proxies::outbound_proxy(pass.settings, qm::kClaudeCode);
                  auto usage = qm::fetch_with_cache(ctx, forced);
                  if (auto* failure = std::get_if<std::string>(&usage)) return std::unexpected(std::move(*failure));
                  if (auto* quota = std::get_if<qm::ClaudeQuota>(&usage)) return qm::to_json(*quota);
                  return nullptr;
              });
    reg.sync("list_quota_accounts", args(shared<AppState>("state")), [](AppState& state) -> Fallible<ordered_json> {
        auto monitor = qm::make_monitor(TRY(quota_db(state)));
        return quota_message(qm::list_quota_accounts(monitor));
    });
    reg.async("run_quota_check_now", args(shared<AppState>("state")), [](AppState& state) -> Fallible<std::int64_t> {
        auto monitor = qm::make_monitor(TRY(quota_db(state)));
        return quota_message(qm::run_due_probes(monitor));
    });
    reg.async("refresh_all_quota_accounts", args(shared<AppState>("state")), [](AppState& state) -> Fallible<std::int64_t> {
        auto monitor = qm::make_monitor(TRY(quota_db(state)));
        return qm::refresh_all_quota_accounts(monitor);
    });
    reg.sync("quota_mark_exhausted", args(shared<AppState>("state"), str("toolId"), opt_str("resetHint")),
             [](AppState& state, const std::string& tool, const std::optional<std::string>& hint) -> Fallible<ordered_json> {
                 auto db = TRY(quota_db(state));
                 auto marked = TRY(quota_message(qm::quota_mark_exhausted(*db, tool, hint)));
                 return ordered_json{{"registered", marked.registered}, {"monitorEnabled", marked.monitor_enabled}};
             });
    reg.sync("list_quota_tool_capabilities", args(shared<AppState>("state")), [](AppState& state) -> Fallible<ordered_json> {
        return qm::list_quota_tool_capabilities(*TRY(quota_db(state)));
    });
    reg.sync("set_quota_tool_enabled", args(shared<AppState>("state"), str("toolId"), boolean("enabled")),
             [](AppState& state, const std::string& tool, bool enabled) -> Fallible<void> {
                 return qm::set_quota_tool_enabled(*TRY(quota_db(state)), tool, enabled);
             });
    reg.sync("set_quota_account_enrolled", args(shared<AppState>("state"), strs("profileIds"), boolean("enrolled")),
             [](AppState& state, const std::vector<std::string>& ids, bool enrolled) -> Fallible<void> {
                 return qm::set_quota_account_enrolled(*TRY(quota_db(state)), ids, enrolled);
             });
}

}  // namespace tarnlex::commands
