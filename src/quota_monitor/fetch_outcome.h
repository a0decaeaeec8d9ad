#pragma once
// What one quota fetch answers, the finishing every fetcher ends with, and the pieces the
// fetchers share: the HTTP status to error kind table, the current-login guard, lenient numbers
// and the one request pattern of the direct vendor fetchers.
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "http/client.h"
#include "quota_monitor/clock.h"
#include "quota_monitor/endpoints.h"
#include "quota_monitor/meter.h"
#include "quota_monitor/store.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::quota_monitor {

struct QuotaFetchOutcome {
    std::vector<QuotaMeter> meters;
    std::optional<std::string> plan;
    std::optional<std::string> error;
    std::uint16_t status_code = 0;
    bool has_data = false;
    bool needs_user_action = false;
    std::optional<QuotaErrorKind> error_kind;
};

// An error outcome: no meters; status 401 for a credential problem, else 0.
QuotaFetchOutcome error_outcome(std::string message, QuotaErrorKind kind, bool needs_user_action);
// The outcome of meters that came back: status 200 when there are any.
QuotaFetchOutcome meters_outcome(std::vector<QuotaMeter> meters, std::optional<std::string> plan = std::nullopt);

// Normalises every meter, drops those that say nothing, and marks data when any remain.
QuotaFetchOutcome finalize_outcome(QuotaFetchOutcome outcome);
std::optional<QuotaErrorKind> status_error_kind(long status);
// The first MiB of a child's output stream, invalid UTF-8 replaced.
std::string truncate_body(std::string_view bytes);
// Tools that only show the active login's quota: the account must be that login.
Result<void> ensure_current_login(const std::optional<std::string>& account_identity,
                                    const std::optional<std::string>& current_identity);
// A JSON number, or a decimal number in a string; finite only.
std::optional<double> lenient_number(const nlohmann::json* value);
// The member at a path of object keys, or null when any step is missing or not an object.
const nlohmann::json* member_at(const nlohmann::json& doc, std::initializer_list<std::string_view> path);

// How long each kind of vendor exchange may take.
struct FetchTimeouts {
    std::chrono::milliseconds usage{12'000};  // the Claude usage endpoint
    std::chrono::milliseconds token{20'000};  // each Claude token endpoint
    std::chrono::milliseconds fetch{20'000};  // the direct fetchers (Kimi, MiniMax, OpenCode Go)
    std::chrono::milliseconds agy{40'000};    // one `agy` run
};

// Everything one fetch may use.
struct FetchContext {
    std::shared_ptr<database::Database> db;
    std::optional<http::Proxy> proxy;  // the outbound proxy, when its switch is on
    QuotaEndpoints endpoints;
    QuotaClock* clock = nullptr;
    // The Codex program for the app-server probe; none: `codex` on the repaired PATH.
    std::optional<std::string> codex_program;
    FetchTimeouts timeouts;
};

// The direct fetchers' GET with bearer key: the body of a 2xx answer, or the error outcome
// ("请求 <vendor> 额度失败: ...", "<vendor> 额度接口返回 <status>: <first 200 characters>").
std::expected<std::string, QuotaFetchOutcome> vendor_get(const FetchContext& ctx, std::string_view vendor,
                                                         const std::string& url, std::string_view key);

}  // namespace tarnlex::quota_monitor
