/*
 * Asks the Grok service for the weekly credits and then the monthly bill, and folds both answers
 * into one GrokQuota. Both requests start from the same prepared request, differing only in URL,
 * and each comes back as a GrokAnswer that holds either a response or a cause. A 2xx answer whose
 * body lacks the expected fields is no error: those fields just stay empty, and has_data tells
 * whether any figure arrived.
 */
#include "quotas/grok_quota.h"

#include "core/json_utils.h"
#include "core/local_time.h"
#include "core/say.h"

#include <cmath>
#include <ctime>
#include <fmt/format.h>

namespace tarnlex::quotas {
namespace {

using json = nlohmann::json;

std::string grok_local_now() {
    return core::local_now_text("%Y-%m-%d %H:%M:%S");
}

// The object "config" of a JSON body, or none.
std::optional<json> grok_config_of(const std::string& body) {
    auto doc = core::parse_json(body);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    auto it = doc.find("config");
    if (it == doc.end() || !it->is_object()) return std::nullopt;
    return std::move(*it);
}

// The object must be a JSON object; callers get theirs from grok_config_of, which guarantees it.
std::optional<std::string> grok_string_member(const json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

template <class T>
json grok_or_null(const std::optional<T>& value) {
    return value ? json(*value) : json(nullptr);
}

// Exactly one of the two members is set, which is why ok() may read the response once it knows
// there is no cause.
struct GrokAnswer {
    std::optional<http::Response> response;
    std::optional<std::string> cause;  // why the request got no answer
    bool ok() const { return !cause && response->status >= 200 && response->status <= 299; }
};

// Takes the request by value, so setting the URL leaves the caller's copy, with its headers, ready
// for the next call.
GrokAnswer grok_ask(http::Request request, const std::string& url) {
    request.url = url;
    auto response = http::send(request);
    if (!response) return {std::nullopt, response.error().cause()};
    return {std::move(*response), std::nullopt};
}

// Only for an answer that is not ok(): without a cause, it reports the status of the response that
// must then exist.
std::string weekly_failure(const GrokAnswer& answer) {
    if (answer.cause) return core::say("quotas.grok_weekly_failed", "周额度请求失败: {cause}", {*answer.cause});
    return core::say("quotas.grok_weekly_status", "周额度端点返回 {status}", {std::to_string(answer.response->status)});
}

std::string monthly_failure(const GrokAnswer& answer) {
    if (answer.cause) return core::say("quotas.grok_monthly_failed", "月账单请求失败: {cause}", {*answer.cause});
    return core::say("quotas.grok_monthly_status", "月账单端点返回 {status}", {std::to_string(answer.response->status)});
}

}  // namespace

// Every key is written even when its value is absent, as null. The weekly percentage is already
// JSON and passes through unchanged, keeping the number's form.
nlohmann::ordered_json to_json(const GrokQuota& q) {
    return {{"weeklyUsagePercent", q.weekly_usage_percent ? *q.weekly_usage_percent : json(nullptr)},
            {"weeklyPeriodEnd", grok_or_null(q.weekly_period_end)},
            {"monthlyLimitUsd", grok_or_null(q.monthly_limit_usd)},
            {"monthlyUsedUsd", grok_or_null(q.monthly_used_usd)},
            {"monthlyPeriodEnd", grok_or_null(q.monthly_period_end)},
            {"plan", q.plan},
            {"statusCode", q.status_code},
            {"fetchedAt", q.fetched_at},
            {"hasData", q.has_data}};
}

// Appends without looking for existing entries, so call it once per request; a second call would
// send every header twice.
void grok_cli_headers(http::Request& request, std::string_view key) {
    request.headers.emplace_back("Authorization", fmt::format("Bearer {}", key));
    request.headers.emplace_back("Accept", "application/json");
    request.headers.emplace_back("Content-Type", "application/json");
    request.headers.emplace_back("x-xai-token-auth", "xai-grok-cli");
    request.headers.emplace_back("x-grok-client-version", std::string(kGrokCliVersion));
    request.headers.emplace_back("x-grok-client-identifier", "grok-shell");
    request.headers.emplace_back("User-Agent",
                                 fmt::format("grok-pager/{0} grok-shell/{0} (macos; aarch64)", kGrokCliVersion));
}

// Both 15000 and {"val": 15000} give 15000. The string "15000" gives none, and so does a second
// level of nesting, since "val" is unwrapped only once.
std::optional<double> number_field(const json& object, std::string_view name) {
    auto it = object.find(name);
    if (it == object.end()) return std::nullopt;
    const json* value = &*it;
    if (value->is_object()) {
        auto val = value->find("val");
        if (val == value->end()) return std::nullopt;
        value = &*val;
    }
    if (!value->is_number()) return std::nullopt;
    return value->get<double>();
}

Fallible<GrokQuota> fetch_grok_quota(std::string_view key, std::string_view base_url,
                                     const std::optional<http::Proxy>& proxy, std::chrono::milliseconds timeout) {
    http::Request request;
    request.timeout = timeout;
    request.proxy = proxy;
    request.require_https = true;
    grok_cli_headers(request, key);
    GrokQuota quota;
    quota.fetched_at = grok_local_now();
    std::string error;

    auto weekly = grok_ask(request, fmt::format("{}/billing?format=credits", base_url));
    // The weekly status takes precedence. The monthly one is used only while this is still 0, that
    // is, when the weekly request got no response; a weekly 404 stays in the record even if the
    // monthly request succeeds.
    if (weekly.response) quota.status_code = weekly.response->status;
    if (!weekly.ok()) {
        error = weekly_failure(weekly);
    } else if (auto config = grok_config_of(weekly.response->body)) {
        if (auto it = config->find("creditUsagePercent"); it != config->end() && it->is_number()) quota.weekly_usage_percent = *it;
        const auto end = json::json_pointer("/currentPeriod/end");
        // contains() is false when any step of the path is missing, so at() is reached only where
        // it cannot throw.
        if (config->contains(end) && config->at(end).is_string()) quota.weekly_period_end = config->at(end).get<std::string>();
    }

    auto monthly = grok_ask(request, fmt::format("{}/billing", base_url));
    if (monthly.response && quota.status_code == 0) quota.status_code = monthly.response->status;
    if (!monthly.ok()) {
        // Keeps the weekly text if there is one, as the first failure is the one reported.
        if (error.empty()) error = monthly_failure(monthly);
    } else if (auto config = grok_config_of(monthly.response->body)) {
        const auto limit = number_field(*config, "monthlyLimit");
        const auto used = number_field(*config, "used");
        // The service's figures are hundredths of a dollar: 15000 becomes 150. A limit of 0 is
        // left out, whereas a used amount of 0 is kept as a real reading.
        if (limit && *limit > 0) quota.monthly_limit_usd = *limit / 100;
        if (used) quota.monthly_used_usd = *used / 100;
        quota.monthly_period_end = grok_string_member(*config, "billingPeriodEnd");
        if (limit) {
            // The plan is told from the undivided limit, rounded first so that a fractional value
            // such as 14999.6 still compares equal to 15000. Any other limit gives an empty plan.
            const double rounded = std::round(*limit);
            quota.plan = rounded == 15000 ? "SuperGrok" : rounded == 150000 ? "SuperGrok Heavy" : "";
        }
    }

    // With one good answer the other's error text is dropped and the record is returned with what
    // it has.
    if (!weekly.ok() && !monthly.ok()) return std::unexpected(error);
    // Tests presence, not value, so a usage of 0 percent counts as data.
    quota.has_data = quota.weekly_usage_percent || quota.monthly_limit_usd || quota.monthly_used_usd;
    return quota;
}

}  // namespace tarnlex::quotas
