/*
 * Carries one account through a probe: load the previous state, fetch, turn the result into a new
 * state, send notices, work out the next due time and save. The previous state is what makes the
 * rest possible, as notices need a crossing between two readings, failures need a running count,
 * and a failed fetch keeps the old meters. One time, t0, taken before the fetch, serves all these
 * steps. Each notice is registered under a key before it is sent, so repeated probes of the same
 * window stay quiet.
 */
#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include "api_config/profile_store.h"
#include "api_config/quota_services.h"
#include "core/json_utils.h"
#include "core/log.h"
#include "core/rfc3339.h"
#include "core/text.h"
#include "proxies/network_proxy.h"
#include "quota_monitor/limits.h"
#include "quota_monitor/monitor.h"

namespace tarnlex::quota_monitor {
namespace {

using std::chrono::seconds;

// Missing and unreadable text both give nullopt, so callers treat a malformed time as no time at
// all.
std::optional<SystemTime> rfc3339_time(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto ns = core::parse_rfc3339_ns(*text);
    if (!ns) return std::nullopt;
    return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::nanoseconds(*ns)));
}

// claudeAiOauth.refreshTokenExpiresAt of the credentials the account is probed with.
std::optional<std::int64_t> refresh_expiry(Monitor& monitor, const MonitoredAccount& account) {
    if (account.tool_id != kClaudeCode) return std::nullopt;
    std::optional<std::string> text;
    // The current login wins even when the account also has a profile, whose stored copy may be
    // older. If no credentials can be read, the expiry is simply unknown and no reminder is sent.
    if (account.is_current_login) {
        text = read_claude_credentials();
    } else if (account.profile_id) {
        auto profile = api_config::get_profile(*monitor.db, *account.profile_id);
        if (profile && *profile)
            if (auto login = api_config::profile_oauth_credentials(**profile)) text = login->credentials;
    }
    if (!text) return std::nullopt;
    auto doc = core::parse_json(*text);
    auto* v = member_at(doc, {"claudeAiOauth", "refreshTokenExpiresAt"});
    if (!v || !v->is_number_integer()) return std::nullopt;
    // An unsigned value above INT64_MAX would turn negative in the conversion below and look like
    // a login that expired long ago.
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return v->get<std::int64_t>();
}

// Keeps the last good reading visible after a probe without data. last_success_at is carried along
// with the meters, so their age remains known.
void carry_over_previous(QuotaAccountState& next, const std::optional<QuotaAccountState>& previous) {
    if (!previous) return;
    next.plan = previous->plan;
    next.meters = previous->meters;
    next.last_success_at = previous->last_success_at;
}

std::int32_t next_streak(const std::optional<QuotaAccountState>& previous) {
    return (previous ? previous->consecutive_errors : 0) + 1;
}

std::string account_label(const MonitoredAccount& account) { return account.email.value_or(account.account_key); }

// A failed send is logged and goes no further, so it cannot fail the probe. Without a notify
// function the notice is dropped silently.
void send_notice(Monitor& monitor, const notification::NotificationPayload& payload, const char* failure) {
    if (!monitor.notify) return;
    if (auto sent = monitor.notify(payload); !sent) core::log::warn(kMonitorLogTarget, "{}{}", failure, sent.error());
}

void clear_mark(Monitor& monitor, const std::string& key) {
    if (auto cleared = clear_exhausted_mark(*monitor.db, key); !cleared)
        core::log::warn(kMonitorLogTarget, "[额度监控] 清除撞限额标记失败: {}", cleared.error().display());
}

// The low and recovery notices of a successful probe.
void evaluate_notices(Monitor& monitor, const PassSettings& pass, const MonitoredAccount& account,
                      const QuotaAccountState& next, const std::optional<QuotaAccountState>& previous, SystemTime now) {
    if (!pass.notify_low && !pass.notify_recovered) return;
    const double threshold = pass.low_threshold;
    const bool exhausted = previous && previous->exhausted_at;
    for (const auto& w : next.meters) {
        if (!w.counts_toward_health || w.kind != MeterKind::Window) continue;
        const auto cur = w.effective_used_percent();
        if (!cur) continue;
        // Meters are matched between probes by id. A meter seen for the first time has no previous
        // reading and counts as not having been high before.
        const QuotaMeter* prev = nullptr;
        if (previous)
            for (const auto& m : previous->meters)
                if (m.id == w.id) prev = &m;
        const auto prev_pct = prev ? prev->effective_used_percent() : std::nullopt;
        // Looks for another health window that is still at or above the threshold. Stale ones are
        // skipped, because their number belongs to a window that has already ended.
        std::optional<std::string> other_high;
        for (const auto& o : next.meters) {
            if (o.id == w.id || !o.counts_toward_health || o.kind != MeterKind::Window || o.is_stale(now)) continue;
            if (auto p = o.effective_used_percent(); p && *p >= threshold) {
                other_high = o.label;
                break;
            }
        }
        const auto prev_reset = rfc3339_time(prev ? prev->resets_at : std::nullopt);
        const auto this_reset = rfc3339_time(w.resets_at);
        // Both reset times must be known; if either is missing, the window counts as the same one.
        // The tolerance absorbs small shifts in the reported reset time, which would otherwise
        // look like a reset on each probe.
        const bool new_window = prev_reset && this_reset &&
                                std::chrono::abs(*prev_reset - *this_reset) > seconds(limits::kSameWindowTolerance);
        // True on the crossing, not for as long as usage stays high. With a threshold of 85, going
        // from 80 to 88 is low, 86 to 88 is not, and a first reading of 88 is.
        auto low_test = [&] { return !(prev_pct && *prev_pct >= threshold) && *cur >= threshold; };
        enum class Decision { None, Low, Recovery } decision = Decision::None;
        // After a recorded exhaustion, any new window below the threshold is a recovery, even if
        // the last reading was not high: 60 before and 5 now qualifies. Without the mark, recovery
        // needs a high previous reading, such as 90 then 5, while 40 then 88 is low. Within the
        // same window an exhausted account gets no notice.
        if (new_window && exhausted) decision = *cur < threshold ? Decision::Recovery : Decision::None;
        else if (new_window) decision = prev_pct.value_or(0) >= threshold && *cur < threshold ? Decision::Recovery
                                        : low_test()                                         ? Decision::Low
                                                                                             : Decision::None;
        else if (!exhausted) decision = low_test() ? Decision::Low : Decision::None;
        if (decision == Decision::None) continue;
        if (decision == Decision::Recovery && other_high) {
            core::log::info(kScheduleLogTarget, "[额度监控] {} 窗口已重置但暂不通知：{} 仍在高水位（该账号整体仍不可用）", w.id,
                            *other_high);
            continue;
        }
        const bool low = decision == Decision::Low;
        // With recovery notices switched off, the mark is still cleared, or the account would go
        // on counting as exhausted.
        if (!(low ? pass.notify_low : pass.notify_recovered)) {
            if (!low) clear_mark(monitor, account.account_key);
            continue;
        }
        // Registered before sending, under account, notice type, meter id and reset minute. A send
        // that fails is therefore not tried again for that window, and if the registration itself
        // fails, nothing is sent.
        auto fresh = log_notification(*monitor.db, account.account_key, low ? "low" : "recovered", w.id,
                                      reset_window_key(w.resets_at));
        if (!fresh) {
            core::log::warn(kMonitorLogTarget, "[额度监控] 通知去重登记失败: {}", fresh.error().display());
            continue;
        }
        if (!*fresh) continue;
        const auto tool = tool_display_name(account.tool_id);
        const auto label = account_label(account);
        notification::NotificationPayload payload{low ? "quota_low" : "quota_recovered", tool, label, w.label, fmt::format("{:.0f}%", *cur),
                                    low ? fmt::format("{} 账号 {} 的{}已用 {:.0f}%（阈值 {:.0f}%），接近上限。", tool, label,
                                                      w.label, *cur, threshold)
                                        : fmt::format("{} 账号 {} 的{}额度已重置，当前已用 {:.0f}%，可以继续使用了。", tool,
                                                      label, w.label, *cur),
                                    std::nullopt};
        send_notice(monitor, payload, "[额度监控] 通知发送失败: ");
        if (!low) clear_mark(monitor, account.account_key);
    }
}

void remind_refresh(Monitor& monitor, const PassSettings& pass, const MonitoredAccount& account,
                    const QuotaAccountState& next, SystemTime t0) {
    if (!pass.notify_credential || !next.refresh_expires_at) return;
    const auto x = *next.refresh_expires_at;
    // Both sides are in milliseconds. Logins that have already expired give a value below 1 and
    // get no reminder, since the text speaks of a coming expiry.
    const auto d = x - unix_millis(t0);
    if (d < 1 || d > limits::kRefreshReminderLeadMs) return;
    // The expiry itself is the key, so each login period is reminded once and a renewed login with
    // a new expiry can be reminded again.
    auto fresh = log_notification(*monitor.db, account.account_key, "credential", "refreshToken", std::to_string(x));
    if (!fresh) {
        core::log::warn(kMonitorLogTarget, "[额度监控] 通知去重登记失败: {}", fresh.error().display());
        return;
    }
    if (!*fresh) return;
    // Whole days, rounded down: two and a half days left is shown as 2.
    const auto days = d / limits::kDayMs;
    const auto tool = tool_display_name(account.tool_id);
    const auto label = account_label(account);
    send_notice(monitor, {"quota_credential", tool, label, "登录凭据", fmt::format("{} 天", days),
                 fmt::format("{} 账号 {} 的登录凭据将在 {} 天后过期。用这个账号跑一次会话即可自动续期，否则届时需要重新登录。", tool,
                             label, days),
                 std::nullopt},
                "[额度监控] 凭据提醒发送失败: ");
}

}  // namespace

std::string tool_display_name(std::string_view tool_id) {
    if (tool_id == kClaudeCode) return "Claude Code";
    if (tool_id == kCodex) return "Codex";
    if (tool_id == kGrok) return "Grok";
    if (tool_id == kAntigravity) return "Antigravity";
    if (tool_id == kKimiCode) return "Kimi Code";
    if (tool_id == kMinimax) return "MiniMax";
    if (tool_id == kOpenCode) return "OpenCode Go";
    return "AI CLI";
}

// Rounding to the nearest minute lets reset times that differ by a few seconds usually share a
// key. For example, second 89 gives (89 + 30) / 60 = 1 and second 90 gives 2. Unreadable times
// share "no-reset" with missing ones.
std::string reset_window_key(const std::optional<std::string>& resets_at) {
    if (!resets_at) return "no-reset";
    auto ns = core::parse_rfc3339_ns(*resets_at);
    if (!ns) return "no-reset";
    const std::int64_t s = std::chrono::floor<seconds>(std::chrono::nanoseconds(*ns)).count();
    return fmt::format("{}m", (s + 30) / 60);
}

// Cases are tried in order: a needed user action, then the error backoff, then the regular
// interval, which an upcoming reset can shorten. The first two ignore resets entirely.
SystemTime next_probe_time(const QuotaAccountState& next, const std::optional<QuotaAccountState>& previous,
                           bool needs_user_action, bool is_current_login, SystemTime t0) {
    if (needs_user_action) return t0 + seconds(limits::kCredentialBackoff);
    if (next.consecutive_errors >= 1) {
        // The first error waits kErrorBase, the second twice and the third four times as long, up
        // to kErrorCap. Limiting the doublings as well keeps the shift within range however long
        // the streak grows.
        const auto doublings = std::min<std::int64_t>(next.consecutive_errors - 1, limits::kErrorMaxDoublings);
        return t0 + seconds(std::min<std::int64_t>(limits::kErrorBase << doublings, limits::kErrorCap));
    }
    std::int64_t base = limits::kIdleInterval;
    if (is_current_login) {
        base = limits::kCurrentLoginInterval;
    } else {
        std::optional<double> highest;
        // The fullest health meter decides whether the account is busy. Stale meters are left out,
        // so a high number from a finished window does not keep the short interval going.
        for (const auto& m : next.meters)
            if (m.counts_toward_health && !m.is_stale(t0))
                if (auto p = m.effective_used_percent(); p && (!highest || *p > *highest)) highest = p;
        if (highest && *highest >= limits::kBusyPercent) base = limits::kBusyInterval;
    }
    // The earliest reset still ahead, over the meters of any kind, including those that do not
    // count toward health. Past resets are ignored, as they would give a due time that has already
    // gone by.
    std::optional<SystemTime> reset;
    for (const auto& m : next.meters)
        if (auto r = m.reset_time(); r && *r > t0 && (!reset || *r < *reset)) reset = r;
    // The hint stored with an exhaustion mark competes on equal terms and wins only when it is
    // earlier than the meters' own resets.
    if (previous)
        if (auto hint = rfc3339_time(previous->exhausted_reset_hint); hint && *hint > t0 && (!reset || *hint < *reset))
            reset = hint;
    const auto regular = t0 + seconds(base);
    // A reset can bring the probe forward but never push it back. If the regular probe is 600 s
    // away and the reset plus grace 130 s, the result is 130 s; with the reset plus grace at 3630
    // s, it stays 600 s.
    if (reset && *reset + seconds(limits::kResetGrace) > t0) return std::min(*reset + seconds(limits::kResetGrace), regular);
    return regular;
}

Result<void> probe_account(Monitor& monitor, const PassSettings& pass, const MonitoredAccount& account) {
    auto& db = *monitor.db;
    // Loaded before the fetch, so a database that cannot be read ends the probe without a request
    // to the vendor.
    const auto previous = TRY(get_state(db, account.account_key));
    const auto t0 = monitor.clock->now();

    FetchContext ctx{monitor.db, std::nullopt, pass.endpoints, monitor.clock, monitor.codex_program};
    ctx.proxy = proxies::outbound_proxy(pass.settings, account.tool_id);
    auto fetched = monitor.fetch(ctx, account);

    QuotaAccountState next;
    next.account_key = account.account_key;
    next.tool_id = account.tool_id;
    next.profile_id = account.profile_id;
    next.email = account.email;
    // Read after the fetch, so that a login renewed along the way is seen with its new expiry.
    next.refresh_expires_at = refresh_expiry(monitor, account);
    next.last_probe_at = format_local_time(t0);
    bool needs_user_action = false;

    if (fetched && fetched->has_data) {
        next.meters = std::move(fetched->meters);
        next.plan = std::move(fetched->plan);
        next.status_code = fetched->status_code;
        next.last_success_at = next.last_probe_at;
        // Needs the new meters in place and the previous state as it was before this probe;
        // comparing against an already saved state would hide each crossing.
        evaluate_notices(monitor, pass, account, next, previous, t0);
    } else if (fetched) {
        next.status_code = fetched->status_code;
        next.last_error = std::move(fetched->error);
        next.error_kind = fetched->error_kind;
        needs_user_action = fetched->needs_user_action;
        // No data with status 0 and no error text is not a failure and resets the streak. With a
        // previous streak of 2, a status of 429 makes it 3.
        next.consecutive_errors = next.status_code != 0 || next.last_error ? next_streak(previous) : 0;
        carry_over_previous(next, previous);
    } else {
        const auto e = fetched.error().display();
        // The error arrives only as text here, so a rejected login is recognised by its wording.
        // It gets 401 as its status and the long credential wait, because retrying sooner cannot
        // help until the user logs in again.
        if (e.find("invalid_grant") != std::string::npos || e.find("登录凭据已失效") != std::string::npos) {
            next.error_kind = QuotaErrorKind::Credential;
            next.status_code = 401;
            needs_user_action = true;
        } else {
            // The text is lowered first because the words below are in lower case; "Connection
            // refused" would not match otherwise. Whatever matches none of them is put down to the
            // vendor.
            const auto lower = core::unicode_lower(e);
            bool network = false;
            for (const char* word : {"timed out", "timeout", "超时", "dns", "connection", "连接", "网络", "unreachable"})
                network = network || lower.find(word) != std::string::npos;
            next.error_kind = network ? QuotaErrorKind::Network : QuotaErrorKind::Upstream;
        }
        next.last_error = e;
        next.consecutive_errors = next_streak(previous);
        carry_over_previous(next, previous);
        core::log::warn(kMonitorLogTarget, "[额度监控] 探测失败 {}: {}", account.account_key, e);
    }
    // Runs after failed probes too, since the login can be about to expire while the vendor is
    // unreachable.
    remind_refresh(monitor, pass, account, next, t0);
    // Has to come after the branches above, which set the streak and the meters it depends on.
    // After a probe without data, the carried-over meters supply the resets.
    next.next_probe_at =
        format_local_time(next_probe_time(next, previous, needs_user_action, account.is_current_login, t0));
    // Fetch failures are saved like successes, so the error and the backoff survive a restart. If
    // this save fails, notices already sent are still held back next time by their registered
    // keys.
    return save_state(db, next);
}

}  // namespace tarnlex::quota_monitor
