/*
 * Turns Claude usage into the common quota outcome for two kinds of account. The current login
 * goes through fetch_with_cache, with its caches and cool-down. A stored profile first has its
 * token checked or refreshed and is then queried directly. Both paths end in claude_usage_outcome,
 * which maps the windows to meters.
 */
#include <fmt/format.h>

#include "api_config/profile_store.h"
#include "api_config/vault_link.h"
#include "core/say.h"
#include "quota_monitor/claude_refresh.h"
#include "quota_monitor/fetchers.h"

namespace tarnlex::quota_monitor {
namespace {

// A window the response lacks gives no meter, rather than one at zero.
void add_claude_window(std::vector<QuotaMeter>& meters, const std::optional<ClaudeQuotaWindow>& w, const char* id,
                       std::string label) {
    if (w) meters.push_back(window_meter(id, std::move(label), w->used_percent, w->resets_at));
}

// A rejected refresh is reported as 401 with user action needed, matching how claude_usage_outcome
// treats a 401 from the usage endpoint. Other failures have status 0 and ask nothing of the user.
QuotaFetchOutcome refresh_problem(const RefreshOutcome& refreshed) {
    QuotaFetchOutcome out;
    out.error = refresh_failure_text(refreshed);
    out.status_code = refreshed.status == RefreshStatus::Rejected ? 401 : 0;
    out.needs_user_action = refreshed.status == RefreshStatus::Rejected;
    return out;
}

}  // namespace

Result<QuotaFetchOutcome> claude_usage_outcome(UsageOutcome usage) {
    if (auto* failure = std::get_if<std::string>(&usage)) return std::unexpected(AppError::custom(std::move(*failure)));
    // Having no credentials is not an error: the outcome is simply empty.
    if (std::holds_alternative<NoCredentials>(usage)) return QuotaFetchOutcome{};
    auto& q = std::get<ClaudeQuota>(usage);
    // A stale quota may hold windows from an old cache entry. They are not passed on as meters;
    // only the plan and the rate limit message are.
    if (q.stale) {
        QuotaFetchOutcome out;
        out.plan = q.plan;
        out.error = q.error;
        out.status_code = 429;
        out.error_kind = QuotaErrorKind::RateLimited;
        return out;
    }
    QuotaFetchOutcome out;
    add_claude_window(out.meters, q.five_hour, "claude:5h", core::say("quota_monitor.hours", "{n} 小时", {"5"}));
    add_claude_window(out.meters, q.seven_day, "claude:7d", core::say("quota_monitor.days", "{n} 天", {"7"}));
    add_claude_window(out.meters, q.seven_day_opus, "claude:7d-opus", "Opus");
    add_claude_window(out.meters, q.seven_day_sonnet, "claude:7d-sonnet", "Sonnet");
    out.plan = q.plan;
    out.error = q.error;
    out.status_code = q.status_code;
    out.has_data = q.has_data;
    out.needs_user_action = q.status_code == 401;
    out.error_kind = status_error_kind(q.status_code);
    return finalize_outcome(std::move(out));
}

Result<QuotaFetchOutcome> fetch_claude_code_meters(const FetchContext& ctx, const MonitoredAccount& account) {
    if (account.is_current_login) {
        // The vault is offered the login under its e-mail, so an account without one is left out.
        if (account.email)
            if (auto credentials = read_claude_credentials())
                api_config::offer_credentials_to_vault(kClaudeCode, account.email, *credentials);
        return claude_usage_outcome(fetch_with_cache(ctx, false));
    }
    // An account without a profile id, or whose profile no longer exists, gives an empty outcome
    // instead of an error.
    if (!account.profile_id) return QuotaFetchOutcome{};
    const auto profile = TRY(api_config::get_profile(*ctx.db, *account.profile_id));
    if (!profile) return QuotaFetchOutcome{};
    const auto refreshed = refresh_claude_oauth_token(ctx, *profile);
    switch (refreshed.status) {
        case RefreshStatus::Fresh:
            // Fresh without credentials means the profile yielded no OAuth login, so there is
            // nothing to query.
            if (!refreshed.credentials) return QuotaFetchOutcome{};
            // False keeps this profile's numbers out of the shared usage cache, which
            // fetch_with_cache fills for the current login.
            return claude_usage_outcome(fetch_usage(ctx, account.email, *refreshed.credentials, false));
        case RefreshStatus::NotStoredBack:
            // Returned as an error of the Result, and before a usage request is made.
            return std::unexpected(AppError::custom(core::say("quota_monitor.refresh_not_stored", "刷新后回写档案失败（已放弃本次探测以免凭据丢失）: {reason}", {refreshed.detail})));
        default: return refresh_problem(refreshed);
    }
}

}  // namespace tarnlex::quota_monitor
