/*
 * Turns the Codex app server's rate-limit answer into quota meters: two time windows and a credits
 * meter, each added only when the answer holds it. A failed probe is passed on as the error, while
 * a probe that succeeds without limits gives an empty outcome. The collected meters leave through
 * meters_outcome, which normalises them and sets the status.
 */
#include <chrono>
#include <cmath>
#include <limits>

#include "api_config/proxy_services.h"
#include "core/agent_tools.h"
#include "core/rfc3339.h"
#include "core/say.h"
#include "providers/codex/app_server_probe.h"
#include "quota_monitor/fetchers.h"

namespace tarnlex::quota_monitor {
namespace {

namespace cx = providers::codex;

// An absolute reset time wins. Otherwise the remaining seconds are added to the capture time, or
// to now when that is missing or does not parse: captured at 12:00:00Z with 90.4 s left gives
// 12:01:30Z.
std::optional<std::string> codex_reset_text(const cx::CodexRateLimitWindow& w, SystemTime now) {
    if (w.resets_at) return rfc3339_utc(*w.resets_at);
    if (!w.resets_in_seconds) return std::nullopt;
    std::int64_t base = unix_seconds(now);
    if (w.captured_at)
        if (auto ns = core::parse_rfc3339_ns(*w.captured_at)) base = std::chrono::floor<std::chrono::seconds>(std::chrono::nanoseconds(*ns)).count();
    const double rounded = std::round(*w.resets_in_seconds);
    std::int64_t offset = 0;
    // Casting NaN or an out-of-range double to int64 is undefined behaviour, so NaN becomes 0 and
    // values at or beyond 2^63 in size are pinned first.
    if (std::isnan(rounded)) offset = 0;
    else if (rounded >= 9.2233720368547758e18) offset = std::numeric_limits<std::int64_t>::max();
    else if (rounded <= -9.2233720368547758e18) offset = std::numeric_limits<std::int64_t>::min();
    else offset = static_cast<std::int64_t>(rounded);
    std::int64_t at = 0;
    // With a positive base the pinned maximum overflows here, and the window is shown without a
    // reset time.
    if (__builtin_add_overflow(base, offset, &at)) return std::nullopt;
    return rfc3339_utc(at);
}

}  // namespace

Result<QuotaFetchOutcome> fetch_codex_meters(const FetchContext& ctx) {
    cx::EnvVars env;
    if (ctx.db) env = api_config::proxy_services().environment->tool_child_env(*ctx.db, core::kCodex);
    cx::AppServerOptions options;
    options.program = ctx.codex_program;
    auto read = TRY(cx::read_rate_limits_app_server(env, options));
    if (!read) return QuotaFetchOutcome{};
    const auto& limits = *read;
    const auto now = ctx.clock->now();
    std::vector<QuotaMeter> meters;
    if (limits.five_hour)
        meters.push_back(window_meter("codex:5h", core::say("quota_monitor.hours", "{n} 小时", {"5"}), limits.five_hour->used_percent, codex_reset_text(*limits.five_hour, now)));
    if (limits.weekly)
        meters.push_back(window_meter("codex:weekly", core::say("quota_monitor.weekly", "每周"), limits.weekly->used_percent, codex_reset_text(*limits.weekly, now)));
    // Must be read before credits are added: a credits balance counts toward health only when
    // neither window came back.
    const bool any_window = !meters.empty();
    if (limits.credits) {
        QuotaMeter credits;
        credits.id = "codex:credits";
        credits.label = core::say("quota_monitor.extra_credits", "额外 Credits");
        credits.kind = MeterKind::Credits;
        if (limits.credits->unlimited) {
            credits.entitlement = Entitlement::Unlimited;
            credits.counts_toward_health = false;
            meters.push_back(std::move(credits));
        } else if (limits.credits->balance) {
            // Wrapped in JSON so lenient_number can check it; a balance that is not a finite
            // number adds no meter.
            const nlohmann::json balance = *limits.credits->balance;
            if (auto value = lenient_number(&balance)) {
                credits.remaining = *value;
                credits.counts_toward_health = !any_window;
                meters.push_back(std::move(credits));
            }
        }
    }
    return meters_outcome(std::move(meters), limits.plan_type);
}

}  // namespace tarnlex::quota_monitor
