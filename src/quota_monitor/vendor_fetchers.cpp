// The fetchers of Grok (through its CLI service) and of the three tools whose usage endpoint is
// asked directly: Kimi Code, MiniMax and OpenCode Go.
#include <chrono>
#include <cmath>
#include <fmt/format.h>
#include <limits>

#include "api_config/profile_store.h"
#include "core/json_utils.h"
#include "core/rfc3339.h"
#include "core/say.h"
#include "core/text.h"
#include "secrets/local_crypto.h"
#include "tool_config/grok/quota.h"
#include "tool_config/kimi_code/credentials.h"
#include "quota_monitor/fetchers.h"

namespace tarnlex::quota_monitor {
namespace {

using json = nlohmann::json;

// Rounds halves away from zero, so 1.5 gives 2. NaN becomes 0 because casting it to an integer is
// undefined.
std::int64_t rounded_saturating(double value) {
    const double r = std::round(value);
    if (std::isnan(r)) return 0;
    // The constant is 2^63, one past the largest int64. Casting it or anything above would be
    // undefined, so such values, infinity included, become the maximum.
    if (r >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(r);
}

// A null pointer, another JSON type and an empty string all count as absent; text of blanks alone
// is kept.
std::optional<std::string> non_empty_string(const json* value) {
    if (!value || !value->is_string() || value->get_ref<const std::string&>().empty()) return std::nullopt;
    return value->get<std::string>();
}

// The body as a JSON object, or the vendor's format error.
std::expected<json, QuotaFetchOutcome> object_body(std::string_view body, std::string_view vendor) {
    // Any well-formed JSON passes here, an array or a number too, so kimi_outcome and
    // opencode_outcome test is_object themselves.
    auto doc = core::parse_json(body);
    if (doc.is_discarded()) {
        // The first parse reports failure without a reason; parsing again with the throwing
        // variant obtains the message for the user.
        std::string why;
        try {
            (void)core::parse_json_or_throw(body);
        } catch (const std::exception& e) {
            why = e.what();
        }
        return std::unexpected(error_outcome(core::say("quota_monitor.vendor_unparsed", "{vendor} 额度返回体解析失败: {reason}", {vendor, why}), QuotaErrorKind::Format, false));
    }
    return doc;
}

// Without a positive limit there is no quota to measure, so no meter is made. Used and remaining
// may each be absent. normalize runs last, once the fields it works on are set.
std::optional<QuotaMeter> kimi_window(const json* value, const std::string& key, const std::string& label) {
    if (!value) return std::nullopt;
    auto limit = lenient_number(member_at(*value, {"limit"}));
    if (!limit || *limit <= 0) return std::nullopt;
    QuotaMeter m;
    m.id = "kimi:" + key;
    m.label = label;
    m.kind = MeterKind::Requests;
    m.limit = limit;
    m.used = lenient_number(member_at(*value, {"used"}));
    m.remaining = lenient_number(member_at(*value, {"remaining"}));
    m.resets_at = non_empty_string(member_at(*value, {"resetTime"}));
    m.normalize();
    return m;
}

// The current login uses the Kimi credentials on this machine. Other accounts need a profile: a
// token from the decrypted OAuth payload wins, then the trimmed API key. A payload that cannot be
// decrypted or holds no token falls through to the key. A failed profile read also gives no token,
// so the caller cannot tell it from a missing profile.
std::optional<std::string> kimi_token(const FetchContext& ctx, const MonitoredAccount& account) {
    if (account.is_current_login) return tool_config::kimi_code::credentials_access_token();
    if (!account.profile_id || !ctx.db) return std::nullopt;
    auto profile = api_config::get_profile(*ctx.db, *account.profile_id);
    if (!profile || !*profile) return std::nullopt;
    const auto& p = **profile;
    if (p.oauth_payload)
        if (auto plain = secrets::decrypt_value(*p.oauth_payload))
            if (auto token = tool_config::kimi_code::credentials_from_json(*plain)) return token;
    if (auto key = core::trim_unicode(p.api_key); !key.empty()) return key;
    return std::nullopt;
}

// Adds a window even when its percentage is unknown, so the model stays listed. Callers pass
// Limited for windows with figures and leave the figures empty for the other two kinds.
void add_minimax_window(std::vector<QuotaMeter>& meters, std::string key, std::string label, Entitlement entitlement,
                        std::optional<double> remaining_percent, std::optional<double> limit,
                        std::optional<std::string> resets_at) {
    QuotaMeter m;
    m.id = "mm:" + key;
    m.label = std::move(label);
    m.entitlement = entitlement;
    // Unlimited and unsupported windows have no allowance to run out of, so they are kept out of
    // the health figure.
    m.counts_toward_health = entitlement == Entitlement::Limited;
    m.remaining_percent = remaining_percent;
    // A zero or negative total is treated as not given and is not stored as a limit of 0.
    if (limit && *limit > 0) m.limit = limit;
    m.resets_at = std::move(resets_at);
    m.normalize();
    meters.push_back(std::move(m));
}

}  // namespace

// Gives nothing outside years 1 to 9999, the range that fits the four-digit year of the format.
std::optional<std::string> rfc3339_utc(std::int64_t unix_seconds) {
    using namespace std::chrono;
    constexpr std::int64_t kMin = -62'135'596'800;  // 0001-01-01T00:00:00Z
    constexpr std::int64_t kMax = 253'402'300'799;  // 9999-12-31T23:59:59Z
    if (unix_seconds < kMin || unix_seconds > kMax) return std::nullopt;
    const sys_seconds at{seconds(unix_seconds)};
    // Flooring, unlike truncation, keeps the time of day non-negative before the epoch: -1 falls
    // on the previous day with 86399 s left, printed as 23:59:59.
    const auto day = floor<days>(at);
    const year_month_day ymd{day};
    const hh_mm_ss hms{at - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count());
}

// ctx.db must be set, as it is dereferenced at once. A failed read is returned as an error, while
// a read that finds nothing gives an empty outcome.
Result<QuotaFetchOutcome> fetch_grok_meters(const FetchContext& ctx) {
    auto read = TRY(core::as_result(tool_config::grok::fetch_quota(*ctx.db)));
    if (!read) return QuotaFetchOutcome{};
    const auto& q = *read;
    QuotaFetchOutcome out;
    if (q.weekly_usage_percent && q.weekly_usage_percent->is_number())
        out.meters.push_back(window_meter("grok:weekly", core::say("quota_monitor.weekly_quota", "周额度"), q.weekly_usage_percent->get<double>(), q.weekly_period_end));
    // The positive limit guards the division: 30 USD used of 120 gives 25 percent. The amounts are
    // then added to the meter so both forms are available.
    if (q.monthly_limit_usd && q.monthly_used_usd && *q.monthly_limit_usd > 0) {
        QuotaMeter m = window_meter("grok:monthly", core::say("quota_monitor.monthly_quota", "月额度"), *q.monthly_used_usd / *q.monthly_limit_usd * 100,
                                    q.monthly_period_end);
        m.used = q.monthly_used_usd;
        m.limit = q.monthly_limit_usd;
        m.unit = "USD";
        out.meters.push_back(std::move(m));
    }
    if (!q.plan.empty()) out.plan = q.plan;
    out.status_code = static_cast<std::uint16_t>(q.status_code);
    out.error_kind = status_error_kind(q.status_code);
    // The reader's own flag is not enough: if neither window above produced a meter, the outcome
    // must not claim data.
    out.has_data = q.has_data && !out.meters.empty();
    return finalize_outcome(std::move(out));
}

// Returns a meter key and a label for a window length. The key is built from minutes, so 5 hours
// and 300 minutes both give w-300m and the meter keeps its id if the unit changes.
std::pair<std::string, std::string> kimi_window_name(const json* duration_value, const json* unit_value) {
    const auto duration = lenient_number(duration_value);
    // Upper-casing ASCII letters lets the substring tests below accept any case and longer forms,
    // such as "minutes" or a prefixed unit name.
    std::string unit = unit_value && unit_value->is_string() ? unit_value->get<std::string>() : "";
    for (char& c : unit)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (duration && *duration > 0) {
        std::optional<double> factor;
        if (unit.find("MINUTE") != std::string::npos) factor = 1;
        else if (unit.find("HOUR") != std::string::npos) factor = 60;
        else if (unit.find("DAY") != std::string::npos) factor = 1440;
        else if (unit.find("WEEK") != std::string::npos) factor = 10080;
        else if (unit.find("SECOND") != std::string::npos) factor = 1.0 / 60;
        if (factor) {
            const auto minutes = rounded_saturating(*duration * *factor);
            // Lengths that round to 0 minutes have no usable name: 20 seconds is 0.33 and drops to
            // the unknown window, while 90 seconds is 1.5 and becomes 2 minutes.
            if (minutes >= 1) {
                // Tested from the largest unit down, so the label uses the largest one that
                // divides evenly: 10080 is 1 week, 2880 is 2 days, 1500 is 25 hours and 90 stays
                // in minutes.
                std::string label;
                if (minutes % 10080 == 0) label = core::say("quota_monitor.weeks", "{n} 周", {std::to_string(minutes / 10080)});
                else if (minutes % 1440 == 0) label = core::say("quota_monitor.days", "{n} 天", {std::to_string(minutes / 1440)});
                else if (minutes % 60 == 0) label = core::say("quota_monitor.hours", "{n} 小时", {std::to_string(minutes / 60)});
                else label = core::say("quota_monitor.minutes", "{n} 分钟", {std::to_string(minutes)});
                return {fmt::format("w-{}m", minutes), label};
            }
        }
    }
    // Windows that cannot be named share this one key, so several of them in a reply get the same
    // meter id.
    return {"w-unknown", core::say("quota_monitor.other_window", "其他窗口")};
}

// Takes the subscription meter from usage first, then one meter per usable entry of limits. An
// entry without detail or without a positive limit is skipped, and the others still count.
QuotaFetchOutcome kimi_outcome(std::string_view body) {
    auto doc = object_body(body, "Kimi");
    if (!doc) return std::move(doc.error());
    if (!doc->is_object()) return error_outcome(core::say("quota_monitor.kimi_not_object", "Kimi 额度返回体不是对象"), QuotaErrorKind::Format, false);
    std::vector<QuotaMeter> meters;
    if (auto m = kimi_window(member_at(*doc, {"usage"}), "usage", core::say("quota_monitor.subscription_period", "订阅周期"))) meters.push_back(std::move(*m));
    if (auto* items = member_at(*doc, {"limits"}); items && items->is_array())
        for (const auto& item : *items) {
            auto* detail = member_at(item, {"detail"});
            if (!detail) continue;
            auto [key, label] = kimi_window_name(member_at(item, {"window", "duration"}), member_at(item, {"window", "timeUnit"}));
            if (auto m = kimi_window(detail, key, label)) meters.push_back(std::move(*m));
        }
    return meters_outcome(std::move(meters));
}

// No token gives an empty outcome without a request, whereas a token that is present but blank is
// reported as a credential error. Errors from vendor_get already have the outcome's form and are
// returned unchanged.
QuotaFetchOutcome fetch_kimi_meters(const FetchContext& ctx, const MonitoredAccount& account) {
    auto token = kimi_token(ctx, account);
    if (!token) return QuotaFetchOutcome{};
    if (core::trim_unicode(*token).empty()) return error_outcome(core::say("quota_monitor.no_kimi_login", "没有可用的 Kimi 凭据"), QuotaErrorKind::Credential, true);
    auto body = vendor_get(ctx, "Kimi", ctx.endpoints.kimi + "/usages", *token);
    if (!body) return std::move(body.error());
    return kimi_outcome(*body);
}

// Accepts seconds or milliseconds: from 1e12 up the value is divided by 1000, so 2000000000000 and
// 2000000000 both give 2000000000. Fractions are cut off, and zero, negative or missing values
// give nothing.
std::optional<std::int64_t> minimax_epoch_seconds(const json* value) {
    auto n = lenient_number(value);
    if (!n || *n <= 0) return std::nullopt;
    double seconds = *n >= 1e12 ? *n / 1000 : *n;
    if (seconds >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(seconds);
}

// RFC 3339 text is returned trimmed but otherwise unchanged, with its own offset. Other non-blank
// text goes on to the epoch reader, and a number is rendered in UTC. An epoch outside the range of
// rfc3339_utc gives no reset time.
std::optional<std::string> minimax_reset_time_text(const json* value) {
    if (!value) return std::nullopt;
    if (value->is_string()) {
        auto trimmed = core::trim(value->get<std::string>());
        if (trimmed.empty()) return std::nullopt;
        if (core::parse_rfc3339_ns(trimmed)) return trimmed;
    }
    auto seconds = minimax_epoch_seconds(value);
    if (!seconds) return std::nullopt;
    return rfc3339_utc(*seconds);
}

// Names the window from its two ends: 18000 s is 5 hours, and 604800 s is 168 hours, shown as 7
// days. Missing, reversed or equal ends, or a length such as 5.5 hours, give the generic label.
std::string minimax_period_label(const json& model) {
    auto start = minimax_epoch_seconds(member_at(model, {"start_time"}));
    auto end = minimax_epoch_seconds(member_at(model, {"end_time"}));
    if (start && end) {
        const double hours = static_cast<double>(*end - *start) / 3600;
        const double nearest = std::round(hours);
        // Ends may be off by a little under 36 s, which is 0.01 hour: 18030 s is 5.008 hours and
        // still counts as 5.
        if (hours > 0 && std::fabs(hours - nearest) < 0.01) {
            const auto h = static_cast<std::int64_t>(nearest);
            if (h % 24 != 0) return core::say("quota_monitor.hours", "{n} 小时", {std::to_string(h)});
            return core::say("quota_monitor.days", "{n} 天", {std::to_string(h / 24)});
        }
    }
    return core::say("quota_monitor.this_period", "本周期");
}

// Builds an interval and a weekly meter for each named model. The status inside the body is
// checked first, because a business error can arrive in a reply that was fetched successfully; a
// missing status is taken as success.
QuotaFetchOutcome minimax_outcome(std::string_view body) {
    auto doc = object_body(body, "MiniMax");
    if (!doc) return std::move(doc.error());
    if (auto code = lenient_number(member_at(*doc, {"base_resp", "status_code"})); code && *code != 0) {
        auto* msg = member_at(*doc, {"base_resp", "status_msg"});
        const auto text = msg && msg->is_string() ? msg->get<std::string>() : core::say("quota_monitor.unknown_error", "未知错误");
        const auto whole = static_cast<std::int64_t>(*code);
        // Code 1004 alone is treated as a credential problem; other non-zero codes are blamed on
        // the upstream service.
        return error_outcome(core::say("quota_monitor.minimax_error", "MiniMax 返回业务错误 {code}: {reason}", {std::to_string(whole), text}),
                             whole == 1004 ? QuotaErrorKind::Credential : QuotaErrorKind::Upstream, whole == 1004);
    }
    std::vector<QuotaMeter> meters;
    auto* models = member_at(*doc, {"model_remains"});
    if (models && models->is_array())
        for (const auto& model : *models) {
            auto* name_value = member_at(model, {"model_name"});
            if (!name_value || !name_value->is_string()) continue;
            const auto name = core::trim(name_value->get<std::string>());
            if (name.empty()) continue;
            const auto t1 = lenient_number(member_at(model, {"current_interval_total_count"}));
            const auto t2 = lenient_number(member_at(model, {"current_weekly_total_count"}));
            const auto s1 = lenient_number(member_at(model, {"current_interval_status"}));
            const auto s2 = lenient_number(member_at(model, {"current_weekly_status"}));
            const auto period = minimax_period_label(model);
            // This test must come before the weekly one below, which would otherwise report an
            // unsupported model's week as unlimited. A missing field does not equal 0 or 3, so
            // incomplete data does not count as unsupported.
            if (t1 == 0.0 && t2 == 0.0 && s1 == 3.0 && s2 == 3.0) {
                add_minimax_window(meters, name + ":interval", core::say("quota_monitor.model_window", "{model} · {window}", {name, period}), Entitlement::Unsupported, {}, {}, {});
                add_minimax_window(meters, name + ":weekly", core::say("quota_monitor.model_window", "{model} · {window}", {name, core::say("quota_monitor.week", "周")}), Entitlement::Unsupported, {}, {}, {});
                continue;
            }
            auto percent = lenient_number(member_at(model, {"current_interval_remaining_percent"}));
            // A negative percentage is treated as unknown; the meter is still added, without it.
            if (percent && *percent < 0) percent.reset();
            auto reset = minimax_reset_time_text(member_at(model, {"end_time"}));
            if (!reset) reset = minimax_reset_time_text(member_at(model, {"current_interval_end_time"}));
            add_minimax_window(meters, name + ":interval", core::say("quota_monitor.model_window", "{model} · {window}", {name, period}), Entitlement::Limited, percent, t1, reset);
            // Status 3 on the week without the full pattern above means that no weekly cap
            // applies, so no figures or reset time are read.
            if (s2 == 3.0) {
                add_minimax_window(meters, name + ":weekly", core::say("quota_monitor.model_window", "{model} · {window}", {name, core::say("quota_monitor.week", "周")}), Entitlement::Unlimited, {}, {}, {});
                continue;
            }
            auto boost = lenient_number(member_at(model, {"weekly_boost_permille"}));
            // The boost is in thousandths: 1500 gives a factor of 1.5, so 80 percent remaining
            // becomes 120, more than the plain allowance. A missing or non-positive boost leaves
            // the percentage as it is.
            const double factor = boost && *boost > 0 ? *boost / 1000 : 1;
            auto weekly = lenient_number(member_at(model, {"current_weekly_remaining_percent"}));
            std::optional<double> weekly_percent;
            if (weekly && *weekly >= 0) weekly_percent = factor * *weekly;
            add_minimax_window(meters, name + ":weekly", core::say("quota_monitor.model_window", "{model} · {window}", {name, core::say("quota_monitor.week", "周")}), Entitlement::Limited, weekly_percent, t2,
                               minimax_reset_time_text(member_at(model, {"weekly_end_time"})));
        }
    return meters_outcome(std::move(meters));
}

// A database failure is returned as an error here, unlike in kimi_token. No profile or a blank key
// gives an empty outcome, and no request is sent.
Result<QuotaFetchOutcome> fetch_minimax_meters(const FetchContext& ctx, const MonitoredAccount& account) {
    if (!account.profile_id || !ctx.db) return QuotaFetchOutcome{};
    const auto profile = TRY(api_config::get_profile(*ctx.db, *account.profile_id));
    if (!profile) return QuotaFetchOutcome{};
    const auto key = core::trim(profile->api_key);
    if (key.empty()) return QuotaFetchOutcome{};
    // The profile's base URL picks the site, ignoring case; one that does not contain the global
    // domain, an empty one included, uses the China endpoint. Trailing slashes are trimmed so that
    // the path below does not start with two.
    const bool global = core::ascii_lower(profile->base_url).find(kMinimaxGlobalDomain) != std::string::npos;
    const std::string site(core::trim_trailing_slashes(global ? ctx.endpoints.minimax_global : ctx.endpoints.minimax_china));
    auto body = vendor_get(ctx, "MiniMax", site + "/v1/token_plan/remains", key);
    if (!body) return std::move(body.error());
    return minimax_outcome(*body);
}

QuotaFetchOutcome opencode_outcome(std::string_view body) {
    auto doc = object_body(body, "OpenCode");
    if (!doc) return std::move(doc.error());
    if (!doc->is_object()) return error_outcome(core::say("quota_monitor.opencode_not_object", "OpenCode 额度返回体不是对象"), QuotaErrorKind::Format, false);
    // Points into doc without copying, so doc must stay alive until the meters are built. The
    // windows may sit under usage or at the top level.
    const json* source = &*doc;
    if (auto* usage = member_at(*doc, {"usage"}); usage && usage->is_object()) source = usage;
    std::vector<QuotaMeter> meters;
    // The 5-hour label of the rolling window is fixed here and not read from the reply. The member
    // names also form the meter ids, as in oc:weekly.
    const std::pair<const char*, std::string> windows[] = {{"rolling", core::say("quota_monitor.hours", "{n} 小时", {"5"})},
                                                           {"weekly", core::say("quota_monitor.week", "周")},
                                                           {"monthly", core::say("quota_monitor.month", "月")}};
    for (const auto& [member, label] : windows) {
        auto* window = member_at(*source, {member});
        if (!window) continue;
        auto percent = lenient_number(member_at(*window, {"percent"}));
        if (!percent) continue;
        auto* reset = member_at(*window, {"resetsAt"});
        if (!reset) reset = member_at(*window, {"resets_at"});
        // Out-of-range percentages are clamped, so 130 is shown as 100. The reset time may use
        // either spelling of its member, and a window without one is still listed.
        meters.push_back(window_meter(fmt::format("oc:{}", member), label, std::clamp(*percent, 0.0, 100.0),
                                      non_empty_string(reset)));
    }
    // The plan is read from the top level even when the windows came from usage.
    return meters_outcome(std::move(meters), non_empty_string(member_at(*doc, {"plan"})));
}

// As with Kimi, a missing key is an empty outcome and a blank one is a credential error; neither
// sends a request.
QuotaFetchOutcome fetch_opencode_meters(const FetchContext& ctx) {
    auto key = opencode_go_key();
    if (!key) return QuotaFetchOutcome{};
    if (core::trim_unicode(*key).empty())
        return error_outcome(core::say("quota_monitor.no_opencode_key", "没有可用的 OpenCode Go API Key"), QuotaErrorKind::Credential, true);
    auto body = vendor_get(ctx, "OpenCode", ctx.endpoints.opencode_go + "/zen/go/v1/usage", *key);
    if (!body) return std::move(body.error());
    return opencode_outcome(*body);
}

// Picks the fetcher by tool id. The Codex, Grok and Antigravity fetchers are not told which
// account is wanted, so the account's email is first checked against the current login; a failed
// check returns before any fetch, which keeps one login's figures from being stored under another
// account. An unknown tool is an error, not an empty outcome.
Result<QuotaFetchOutcome> fetch_account_meters(const FetchContext& ctx, const MonitoredAccount& account) {
    const auto& tool = account.tool_id;
    if (tool == kClaudeCode) return fetch_claude_code_meters(ctx, account);
    if (tool == kCodex) {
        TRY(ensure_current_login(account.email, current_codex_identity()));
        return fetch_codex_meters(ctx);
    }
    if (tool == kGrok) {
        TRY(ensure_current_login(account.email, current_grok_email()));
        return fetch_grok_meters(ctx);
    }
    if (tool == kAntigravity) {
        TRY(ensure_current_login(account.email, current_antigravity_email()));
        return fetch_antigravity_meters(ctx);
    }
    if (tool == kKimiCode) return fetch_kimi_meters(ctx, account);
    if (tool == kMinimax) return fetch_minimax_meters(ctx, account);
    if (tool == kOpenCode) return fetch_opencode_meters(ctx);
    return std::unexpected(AppError::custom(core::say("quota_monitor.tool_unknown", "不支持的额度监控工具: {tool}", {tool})));
}

}  // namespace tarnlex::quota_monitor
