/*
 * Builds the outcomes that fetchers return and holds the checks they share. Meters that came back
 * pass through meters_outcome into finalize_outcome, while failures are shaped by error_outcome
 * from their kind. vendor_get sends one GET and hands back either the body, ready for a parser, or
 * a finished error outcome.
 */
#include "quota_monitor/fetch_outcome.h"

#include <cmath>
#include <fmt/format.h>

#include "core/say.h"
#include "core/text.h"
#include "http/client.h"
#include "quota_monitor/limits.h"

namespace tarnlex::quota_monitor {

QuotaFetchOutcome error_outcome(std::string message, QuotaErrorKind kind, bool needs_user_action) {
    QuotaFetchOutcome out;
    out.error = std::move(message);
    out.error_kind = kind;
    out.status_code = kind == QuotaErrorKind::Credential ? 401 : 0;
    out.needs_user_action = needs_user_action;
    return out;
}

QuotaFetchOutcome meters_outcome(std::vector<QuotaMeter> meters, std::optional<std::string> plan) {
    QuotaFetchOutcome out;
    out.status_code = meters.empty() ? 0 : 200;
    out.has_data = !meters.empty();
    out.meters = std::move(meters);
    out.plan = std::move(plan);
    return finalize_outcome(std::move(out));
}

QuotaFetchOutcome finalize_outcome(QuotaFetchOutcome outcome) {
    std::vector<QuotaMeter> kept;
    kept.reserve(outcome.meters.size());
    for (auto& m : outcome.meters) {
        // Normalising comes first because it can clear non-finite figures or derive missing ones,
        // and holds_value judges the result.
        m.normalize();
        if (m.holds_value()) kept.push_back(std::move(m));
    }
    outcome.meters = std::move(kept);
    // A has_data flag the caller already set is kept; this line can only raise it.
    outcome.has_data = outcome.has_data || !outcome.meters.empty();
    return outcome;
}

// Status 0, which error_outcome sets for non-credential errors, gives no kind, just like 2xx.
// Statuses such as 404 or 500 fall through to Upstream.
std::optional<QuotaErrorKind> status_error_kind(long status) {
    if (status == 0 || (status >= 200 && status <= 299)) return std::nullopt;
    if (status == 401 || status == 403) return QuotaErrorKind::Credential;
    if (status == 429) return QuotaErrorKind::RateLimited;
    return QuotaErrorKind::Upstream;
}

// Cuts by bytes before decoding, so a character split at the limit is repaired by lossy_utf8
// afterwards.
std::string truncate_body(std::string_view bytes) {
    return core::lossy_utf8(bytes.substr(0, std::min(bytes.size(), limits::kAgyStreamBytes)));
}

// Compares without regard to case. A missing or empty identity on either side fails as well, so
// two unknown logins do not count as the same one.
Result<void> ensure_current_login(const std::optional<std::string>& account_identity,
                                    const std::optional<std::string>& current_identity) {
    const auto ours = core::unicode_lower(account_identity.value_or(""));
    const auto theirs = core::unicode_lower(current_identity.value_or(""));
    if (ours.empty() || theirs.empty() || ours != theirs)
        return std::unexpected(AppError::custom(core::say("quota_monitor.login_changed", "当前登录账号已变化，跳过本轮探测（该工具只能读当前登录账号的额度）")));
    return {};
}

std::optional<double> lenient_number(const nlohmann::json* value) {
    if (!value) return std::nullopt;
    double out = 0;
    if (value->is_number()) {
        out = value->get<double>();
    } else if (value->is_string()) {
        const auto text = core::trim(value->get<std::string>());
        if (text.empty()) return std::nullopt;
        char* end = nullptr;
        out = std::strtod(text.c_str(), &end);
        // strtod stops at the first character it cannot use, so "12%" is rejected here while
        // "12.5" passes.
        if (end != text.c_str() + text.size()) return std::nullopt;
    } else {
        return std::nullopt;
    }
    // strtod also reads "inf" and "nan", and turns "1e999" into infinity; all of them end here.
    if (!std::isfinite(out)) return std::nullopt;
    return out;
}

// The result points into doc, which must outlive it. An empty path returns doc itself, and a
// member holding JSON null is returned as such, not as nullptr.
const nlohmann::json* member_at(const nlohmann::json& doc, std::initializer_list<std::string_view> path) {
    const nlohmann::json* at = &doc;
    for (auto key : path) {
        if (!at->is_object()) return nullptr;
        auto it = at->find(key);
        if (it == at->end()) return nullptr;
        at = &*it;
    }
    return at;
}

std::expected<std::string, QuotaFetchOutcome> vendor_get(const FetchContext& ctx, std::string_view vendor,
                                                         const std::string& url, std::string_view key) {
    http::Request request;
    request.url = url;
    request.timeout = ctx.timeouts.fetch;
    request.require_https = true;
    request.proxy = ctx.proxy;
    request.headers.emplace_back("Authorization", fmt::format("Bearer {}", key));
    request.headers.emplace_back("Accept", "application/json");
    auto response = http::send(request);
    if (!response)
        return std::unexpected(
            error_outcome(core::say("quota_monitor.vendor_unrequested", "请求 {vendor} 额度失败: {reason}", {vendor, response.error().message}), QuotaErrorKind::Network, false));
    if (response->status < 200 || response->status > 299) {
        // The fallback covers status 0, for which status_error_kind names no kind.
        const auto kind = status_error_kind(response->status).value_or(QuotaErrorKind::Upstream);
        const std::string quoted(core::utf8_prefix(core::lossy_utf8(response->body), limits::kBodyQuoteChars));
        // The vendor's exact status survives only in the message: error_outcome stores 401 for a
        // 403 and 0 for a 500. Only credential errors ask the user to act.
        return std::unexpected(error_outcome(core::say("quota_monitor.vendor_status", "{vendor} 额度接口返回 {status}: {reason}", {vendor, std::to_string(response->status), quoted}), kind,
                                             kind == QuotaErrorKind::Credential));
    }
    return std::move(response->body);
}

}  // namespace tarnlex::quota_monitor
