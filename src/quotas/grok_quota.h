#pragma once
// The usage of a Grok login: the weekly credits and the monthly bill from the Grok command-line
// service, asked with the login's key and the identifying headers of the Grok CLI. The key goes
// only into the Authorization header, over HTTPS (loopback excepted).
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "http/client.h"
#include "quotas/limits.h"

namespace tarnlex::quotas {

inline constexpr std::string_view kGrokCliVersion = "0.2.114";

struct GrokQuota {
    std::optional<nlohmann::json> weekly_usage_percent;  // the number as the service sent it
    std::optional<std::string> weekly_period_end;
    std::optional<double> monthly_limit_usd;
    std::optional<double> monthly_used_usd;
    std::optional<std::string> monthly_period_end;
    std::string plan;  // "SuperGrok", "SuperGrok Heavy" or ""
    long status_code = 0;
    std::string fetched_at;  // local "%Y-%m-%d %H:%M:%S"
    bool has_data = false;
};
nlohmann::ordered_json to_json(const GrokQuota& quota);

// The seven headers of the Grok CLI, in its order.
void grok_cli_headers(http::Request& request, std::string_view key);
// A number member, or the number under "val" of an object member; none otherwise.
std::optional<double> number_field(const nlohmann::json& object, std::string_view name);

// GET <base>/billing?format=credits, then GET <base>/billing. A failure of both is the first
// failure's text; one answer is enough for a record.
Fallible<GrokQuota> fetch_grok_quota(std::string_view key, std::string_view base_url,
                                     const std::optional<http::Proxy>& proxy,
                                     std::chrono::milliseconds timeout = limits::kGrokQuotaTimeout);

}  // namespace tarnlex::quotas
