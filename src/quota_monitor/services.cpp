/*
 * Joins the quota monitor to the profiles area and to the periodic job runner. Requests from
 * profiles open a short-lived source or context over the caller's database and pass results on in
 * api_config types. The job's closure owns one Monitor and one pass counter for its whole life; a
 * turn probes first and then, on some turns, purges the notice log, and a failure in either is
 * logged and does not stop the other.
 */
#include "quota_monitor/services.h"

#include "core/log.h"
#include "database/database.h"
#include "quota_monitor/claude_refresh.h"
#include "quota_monitor/limits.h"
#include "quota_monitor/monitor.h"

namespace tarnlex::quota_monitor {
namespace {

constexpr std::string_view kJobLogTarget = "tarnlex_lib";

class MonitorQuotaServices final : public api_config::QuotaServices {
public:
    std::vector<api_config::QuotaAccount> enumerate_accounts(database::Database& db, std::string_view tool_id) override {
        ProfileSource profiles(db);
        std::vector<api_config::QuotaAccount> out;
        for (auto& a : quota_monitor::enumerate_accounts(profiles, tool_id).accounts) {
            // The id test needs a.profile_id intact, so that field is moved out after this loop.
            // With profile_id p1 and linked ids p1 and p2, merged holds p2.
            std::vector<std::string> merged;
            for (auto& id : a.linked_profile_ids)
                if (id != a.profile_id) merged.push_back(std::move(id));
            out.push_back({std::move(a.account_key), std::move(a.tool_id), std::move(a.profile_id), std::move(merged),
                           std::move(a.email)});
        }
        return out;
    }

    // The borrowed pointer has no owner and does not keep db alive, so ctx must not outlive the
    // call.
    api_config::RefreshOutcome refresh_claude_oauth_token(database::Database& db, const api_config::ApiProfile& profile) override {
        // The callers hold only the database, so it is borrowed for this call.
        std::shared_ptr<database::Database> borrowed(std::shared_ptr<database::Database>(), &db);
        const auto pass = read_pass_settings(db);
        FetchContext ctx{borrowed, std::nullopt, pass.endpoints, &real_clock(), std::nullopt};
        if (proxies::proxy_enabled_for(pass.settings, kClaudeCode)) ctx.proxy = proxies::read_proxy_settings(pass.settings);
        return quota_monitor::refresh_claude_oauth_token(ctx, profile);
    }
};

}  // namespace

std::shared_ptr<api_config::QuotaServices> make_quota_services() { return std::make_shared<MonitorQuotaServices>(); }

void install_quota_services() { api_config::install_quota_services(make_quota_services()); }

void quota_monitor_pass(database::Database& db, std::uint64_t counter, Monitor& monitor) {
    if (auto probed = run_due_probes(monitor); !probed)
        core::log::warn(kJobLogTarget, "[额度监控] 轮询失败: {}", probed.error().display());
    else if (*probed > 0)
        core::log::debug(kJobLogTarget, "[额度监控] 本轮探测 {} 个账号", *probed);
    // The job counts from 1, so its first purge comes on pass kPurgeEveryPasses; a counter of 0
    // would purge too.
    if (counter % limits::kPurgeEveryPasses == 0)
        if (auto purged = purge_notify_log(db, limits::kNotifyLogKeepDays); !purged)
            core::log::warn(kJobLogTarget, "[额度监控] 清理通知日志失败: {}", purged.error().display());
}

startup::PeriodicJob quota_monitor_job(std::shared_ptr<database::Database> db) {
    // Build the monitor before db is moved into the closure below.
    auto monitor = std::make_shared<Monitor>(make_monitor(db));
    auto counter = std::make_shared<std::uint64_t>(0);
    return {"lib::quota_monitor_loop", limits::kFirstPassDelay, limits::kPassPeriod,
            [db = std::move(db), monitor, counter] { quota_monitor_pass(*db, ++*counter, *monitor); }};
}

}  // namespace tarnlex::quota_monitor
