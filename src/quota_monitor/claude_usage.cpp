/*
 * Fetches the Claude usage windows and decides when a stored answer can replace a request.
 * fetch_with_cache looks at the in-process UsageMemory, then at the cache file in the Claude
 * config directory, then at the shared cool-down, and only then calls fetch_usage. That sends the
 * HTTP request and, if asked, writes the cache file. Numbers and failures alike travel as a
 * ClaudeQuota, while NoCredentials stands for a missing login. A 429 starts or lengthens the
 * cool-down, during which older cached numbers may be shown, marked as stale.
 */
#include "quota_monitor/claude_usage.h"

#include <cmath>
#include <fmt/format.h>

#include "core/say.h"
#include "workspace/tool_paths.h"
#include "core/files.h"
#include "core/json_utils.h"
#include "core/log.h"
#include "core/record_json.h"
#include "core/text.h"
#include "http/client.h"
#include "quota_monitor/accounts.h"
#include "quota_monitor/limits.h"
#include "quotas/shared_usage_files.h"

namespace tarnlex::quota_monitor {
namespace {

using json = nlohmann::json;

constexpr std::string_view kUsageLogTarget = "tarnlex_lib::services::claude_quota";
constexpr std::string_view kAnthropicVendor = "anthropic";

// The result points into `doc`, so the document must outlive it.
const json* claude_oauth_of(const json& doc) {
    auto* oauth = member_at(doc, {"claudeAiOauth"});
    return oauth && oauth->is_object() ? oauth : nullptr;
}

// Returns a copy, because the parsed document ends with this call.
std::optional<std::string> oauth_string(std::string_view credentials, const char* key) {
    auto doc = core::parse_json(credentials);
    auto* oauth = claude_oauth_of(doc);
    if (!oauth) return std::nullopt;
    auto* value = member_at(*oauth, {key});
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// A window counts only if it has a numeric utilization; the reset time is optional.
// `{"utilization": 42}` gives 42 percent used and no reset time.
std::optional<ClaudeQuotaWindow> window_of(const json& doc, const char* key) {
    auto* w = member_at(doc, {key});
    if (!w || !w->is_object()) return std::nullopt;
    auto* used = member_at(*w, {"utilization"});
    if (!used || !used->is_number()) return std::nullopt;
    ClaudeQuotaWindow out{used->get<double>(), std::nullopt};
    if (auto* reset = member_at(*w, {"resets_at"}); reset && reset->is_string()) out.resets_at = reset->get<std::string>();
    return out;
}

// Drops the reason of a failed lookup. Callers treat a missing directory as having no shared files
// and carry on.
std::optional<std::filesystem::path> claude_dir() {
    auto dir = workspace::claude_config_dir();
    if (!dir) return std::nullopt;
    return *dir;
}

std::optional<std::string> read_cache_text() {
    auto dir = claude_dir();
    if (!dir) return std::nullopt;
    auto text = core::read_file(*dir / quotas::kUsageCacheFile);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// The e-mail of `.claude.json`: oauthAccount.emailAddress, else the top-level email.
std::optional<std::string> claude_json_email() {
    auto path = workspace::claude_json_path();
    if (!path) return std::nullopt;
    auto text = core::read_file(*path);
    if (!text) return std::nullopt;
    auto doc = core::parse_json(*text);
    if (auto* e = member_at(doc, {"oauthAccount", "emailAddress"}); e && e->is_string()) return e->get<std::string>();
    if (auto* e = member_at(doc, {"email"}); e && e->is_string()) return e->get<std::string>();
    return std::nullopt;
}

// Answers a rate-limited call without a request. Cached numbers of this account are used if they
// are younger than kStaleCacheSeconds; otherwise the result is an error quota. Both have status
// 429 and the same message, but only the first is marked stale here.
ClaudeQuota stale_from_cache(const std::optional<std::string>& email, const std::optional<std::string>& plan,
                             std::int64_t end, SystemTime now) {
    const auto left = static_cast<double>(end - unix_seconds(now));
    // Rounded up and at least 1: 61 seconds left reads as 2 minutes, and an end already reached
    // still reads as 1.
    const auto minutes = std::max<std::int64_t>(static_cast<std::int64_t>(std::ceil(left / 60)), 1);
    auto message = core::say("quota_monitor.rate_limited", "额度接口限流中，约 {minutes} 分钟后自动重试", {std::to_string(minutes)});
    if (auto text = read_cache_text())
        if (auto cached = cache_entry_from_json(*text, email, plan, now, limits::kStaleCacheSeconds)) {
            auto quota = std::move(cached->first);
            quota.status_code = 429;
            quota.stale = true;
            quota.error = std::move(message);
            // Shows when the numbers were cached, in place of the current time that parse_usage
            // put in. The cached time is a double in seconds, hence the two-step conversion.
            quota.fetched_at = format_local_time(SystemTime(std::chrono::duration_cast<SystemTime::duration>(
                std::chrono::duration<double>(cached->second))));
            return quota;
        }
    // The message is still intact here, because it is moved from only in the branch that returns.
    return error_quota(std::move(message), 429, email, plan, now);
}

// Starts or lengthens the cool-down after a 429; answers its end.
std::int64_t start_cooldown(SystemTime now) {
    const auto now_s = unix_seconds(now);
    auto dir = claude_dir();
    // With no directory, and likewise when the mark cannot be written, the end is worked out from
    // cooldown_seconds(1). It then exists only in this result and is not shared through the file.
    if (!dir) return now_s + quotas::cooldown_seconds(1);
    auto seconds = quotas::mark_rate_limited(*dir, kAnthropicVendor, now_s);
    if (!seconds) {
        core::log::warn(kUsageLogTarget, "写入额度刷新锁失败: {}", seconds.error());
        return now_s + quotas::cooldown_seconds(1);
    }
    // mark_rate_limited gives a length in seconds, which is turned into an end time here.
    return now_s + *seconds;
}

}  // namespace

constexpr auto fields_of(const ClaudeQuotaWindow*) {
    return std::tuple{core::field("usedPercent", &ClaudeQuotaWindow::used_percent),
                      core::field("resetsAt", &ClaudeQuotaWindow::resets_at)};
}
// The quoted names are the JSON keys. They are separate from the C++ member names, so a member can
// be renamed without changing the output.
constexpr auto fields_of(const ClaudeQuota*) {
    using Q = ClaudeQuota;
    using core::field;
    return std::tuple{field("fiveHour", &Q::five_hour),
                      field("sevenDay", &Q::seven_day),
                      field("sevenDayOpus", &Q::seven_day_opus),
                      field("sevenDaySonnet", &Q::seven_day_sonnet),
                      field("plan", &Q::plan),
                      field("email", &Q::email),
                      field("statusCode", &Q::status_code),
                      field("fetchedAt", &Q::fetched_at),
                      field("hasData", &Q::has_data),
                      field("needsRefresh", &Q::needs_refresh),
                      field("needsLogin", &Q::needs_login),
                      field("blockedByRegion", &Q::blocked_by_region),
                      field("error", &Q::error),
                      field("stale", &Q::stale)};
}

nlohmann::ordered_json to_json(const ClaudeQuota& q) { return core::record_json(q); }

// A blank token counts as none. Trimming also keeps stray whitespace out of the Authorization
// header.
std::optional<std::string> credentials_access_token(std::string_view credentials) {
    auto token = oauth_string(credentials, "accessToken");
    if (!token) return std::nullopt;
    auto trimmed = core::trim_unicode(*token);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

std::optional<std::string> subscription_type(std::string_view credentials) {
    return oauth_string(credentials, "subscriptionType");
}

// Sets no window and does not touch has_data. A status of 0 means that no response arrived.
ClaudeQuota error_quota(std::string error, std::uint16_t status, std::optional<std::string> email,
                        std::optional<std::string> plan, SystemTime now) {
    ClaudeQuota q;
    q.error = std::move(error);
    q.status_code = status;
    q.email = std::move(email);
    q.plan = std::move(plan);
    q.fetched_at = format_local_time(now);
    return q;
}

ClaudeQuota parse_usage(std::string_view body, std::optional<std::string> email, std::optional<std::string> plan,
                        SystemTime now) {
    auto doc = core::parse_json(body);
    // The status is 200 because the HTTP request did succeed; only the body is unusable.
    if (doc.is_discarded()) return error_quota(core::say("quota_monitor.usage_not_json", "额度响应不是合法 JSON"), 200, std::move(email), std::move(plan), now);
    ClaudeQuota q;
    q.five_hour = window_of(doc, "five_hour");
    q.seven_day = window_of(doc, "seven_day");
    q.seven_day_opus = window_of(doc, "seven_day_opus");
    q.seven_day_sonnet = window_of(doc, "seven_day_sonnet");
    q.status_code = 200;
    q.fetched_at = format_local_time(now);
    q.email = std::move(email);
    q.plan = std::move(plan);
    // One window is enough. JSON without a usable window gives has_data false and no error text,
    // and such a quota is not cached.
    q.has_data = q.five_hour || q.seven_day || q.seven_day_opus || q.seven_day_sonnet;
    return q;
}

// The cached text is a usage response with `_cached_at` and possibly `_account` beside the
// windows, so parse_usage can read it as it stands. The second value of the pair is the caching
// time in seconds.
std::optional<std::pair<ClaudeQuota, double>> cache_entry_from_json(std::string_view text,
                                                                   const std::optional<std::string>& email,
                                                                   const std::optional<std::string>& plan, SystemTime now,
                                                                   std::int64_t max_age_seconds) {
    auto doc = core::parse_json(text);
    if (!doc.is_object() || doc.contains("error")) return std::nullopt;
    // The entry is refused only when both e-mails are known and differ, ignoring ASCII case. If
    // either is missing, it is accepted.
    if (auto* account = member_at(doc, {"_account"}); account && account->is_string() && email &&
                                                      core::ascii_lower(account->get<std::string>()) != core::ascii_lower(*email))
        return std::nullopt;
    auto* cached_at = member_at(doc, {"_cached_at"});
    if (!cached_at || !cached_at->is_number()) return std::nullopt;
    const double at = cached_at->get<double>();
    const double age = static_cast<double>(unix_seconds(now)) - at;
    // The limit itself is already too old: with a maximum of 60, an entry cached at 941 is good at
    // 1000, but one cached at 940 is not. A time in the future gives a negative age and is refused
    // too.
    if (!(age >= 0 && age < static_cast<double>(max_age_seconds))) return std::nullopt;
    auto quota = parse_usage(text, email, plan, now);
    if (!quota.has_data) return std::nullopt;
    return std::make_pair(std::move(quota), at);
}

// The e-mails must match exactly, and two missing ones count as equal. The steady clock keeps
// changes of the system time from stretching or ending an entry's life.
std::optional<ClaudeQuota> UsageMemory::fresh(const std::optional<std::string>& email,
                                              std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (!entry_ || entry_->email != email) return std::nullopt;
    if (now - entry_->stored >= std::chrono::seconds(limits::kUsageCacheSeconds)) return std::nullopt;
    // Copied while the lock is held, so the caller's quota is independent of later stores.
    return entry_->quota;
}

void UsageMemory::store(ClaudeQuota quota, std::optional<std::string> email, std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    // There is a single slot, so storing for one account drops what was kept for another.
    entry_ = Entry{std::move(quota), std::move(email), now};
}

void UsageMemory::clear() {
    std::lock_guard lock(mutex_);
    entry_.reset();
}

UsageMemory& usage_memory() {
    // One instance for the whole process, built on the first call; C++ makes that initialisation
    // thread-safe.
    static UsageMemory memory;
    return memory;
}

void clear_memory_cache() { usage_memory().clear(); }

// Makes one request and does not touch the cool-down: a 429 comes back as a plain error quota,
// which fetch_with_cache then replaces. A profile queried directly gets that error as it is.
UsageOutcome fetch_usage(const FetchContext& ctx, const std::optional<std::string>& email, std::string_view credentials,
                         bool write_shared_cache) {
    auto& clock = *ctx.clock;
    auto token = credentials_access_token(credentials);
    if (!token) return NoCredentials{};
    const auto plan = subscription_type(credentials);
    http::Request request;
    request.url = ctx.endpoints.claude_usage + "/api/oauth/usage";
    request.timeout = ctx.timeouts.usage;
    request.require_https = true;
    request.proxy = ctx.proxy;
    request.headers = {{"Authorization", fmt::format("Bearer {}", *token)},
                       {"anthropic-beta", "oauth-2025-04-20"},
                       {"Accept", "application/json"}};
    auto response = http::send(request);
    if (!response) return error_quota(core::say("quota_monitor.usage_unrequested", "额度请求失败: {reason}", {response.error().message}), 0, email, plan, clock.now());
    // Read after the response, so the times below tell when the answer arrived.
    const auto now = clock.now();
    if (response->status == 200) {
        auto quota = parse_usage(response->body, email, plan, now);
        if (write_shared_cache && quota.has_data) {
            // Parsed a second time because parse_usage keeps just the windows, while the whole
            // response goes into the cache file.
            auto doc = core::parse_json(response->body);
            auto dir = claude_dir();
            if (doc.is_object() && dir) {
                // Seconds with a fraction: 1500 ms becomes 1.5.
                const double cached_at = static_cast<double>(unix_millis(now)) / 1000;
                // The refresh is stamped only after the cache was written. A failure of either is
                // logged and does not cost the caller the quota.
                if (auto written = quotas::write_usage_cache(*dir, std::move(doc), email, cached_at); !written)
                    core::log::warn(kUsageLogTarget, "写入额度共享缓存失败: {}", written.error());
                else if (auto stamped = quotas::stamp_refresh(*dir, kAnthropicVendor, unix_seconds(now)); !stamped)
                    core::log::warn(kUsageLogTarget, "写入额度刷新锁失败: {}", stamped.error());
            }
        }
        return quota;
    }
    const auto status = static_cast<std::uint16_t>(response->status);
    auto quota = error_quota(core::say("quota_monitor.usage_status", "额度接口返回 {status}", {std::to_string(status)}), status, email, plan, now);
    std::optional<std::int64_t> refresh_expires;
    auto doc = core::parse_json(credentials);
    if (auto* oauth = claude_oauth_of(doc))
        if (auto* v = member_at(*oauth, {"refreshTokenExpiresAt"}); v && v->is_number_integer())
            refresh_expires = v->get<std::int64_t>();
    // Compared in milliseconds. Without a known expiry the refresh token is taken as still usable.
    const bool expired = refresh_expires && *refresh_expires <= unix_millis(now);
    // A 401 sets exactly one of the two flags: a refresh can help while the refresh token lives,
    // and after that only a new login. Other statuses set neither.
    quota.needs_refresh = status == 401 && !expired;
    quota.needs_login = status == 401 && expired;
    quota.blocked_by_region = status == 403;
    return quota;
}

// `force` skips only the cool-down check. The memory and file caches are still consulted first, so
// a forced call can return without a request.
UsageOutcome fetch_with_cache(const FetchContext& ctx, bool force) {
    auto& clock = *ctx.clock;
    auto credentials = read_claude_credentials();
    if (!credentials) return NoCredentials{};
    const auto email = claude_json_email();
    const auto plan = subscription_type(*credentials);
    auto& memory = usage_memory();
    if (auto kept = memory.fresh(email, clock.steady_now())) return *kept;

    const auto now = clock.now();
    if (auto text = read_cache_text())
        if (auto cached = cache_entry_from_json(*text, email, plan, now, limits::kUsageCacheSeconds)) {
            // Copied into memory so that the next calls need not read the file. The time limit of
            // the memory entry starts now.
            memory.store(cached->first, email, clock.steady_now());
            return std::move(cached->first);
        }
    const auto dir = claude_dir();
    if (!force && dir)
        if (auto until = quotas::cooldown_until(*dir, kAnthropicVendor); until && *until > unix_seconds(now)) {
            auto stale = stale_from_cache(email, plan, *until, now);
            // Kept in memory as well, so repeated calls during the cool-down do not read the files
            // each time.
            memory.store(stale, email, clock.steady_now());
            return stale;
        }

    auto fetched = fetch_usage(ctx, email, *credentials, true);
    // Points into `fetched`, so the replacement below changes what this function returns.
    auto* quota = std::get_if<ClaudeQuota>(&fetched);
    if (!quota) return fetched;
    // Records the cool-down first, because its end goes into the message. The clock is read again
    // since the request took time.
    if (quota->status_code == 429) {
        *quota = stale_from_cache(email, plan, start_cooldown(clock.now()), clock.now());
    } else if (quota->has_data && dir) {
        // Real numbers show that the limit is over, so the mark is removed.
        if (auto cleared = quotas::clear_rate_limit(*dir, kAnthropicVendor); !cleared)
            core::log::warn(kUsageLogTarget, "写入额度刷新锁失败: {}", cleared.error());
    }
    // Other failures, such as a network error or a 401, are not kept, so the next call tries again
    // at once. A 429 is kept, which spares the endpoint.
    if (quota->has_data || quota->status_code == 429) memory.store(*quota, email, clock.steady_now());
    return fetched;
}

}  // namespace tarnlex::quota_monitor
