#pragma once
// The usage windows of a Claude login from the Anthropic OAuth usage endpoint. The application,
// its other instances and Claude Code's status-line script all read it, so they share a cache
// file and a 429 cool-down in Claude's folder (quotas/shared_usage_files.h) and this process keeps
// its last answer for two minutes: nobody pushes the others into rate limits.
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"
#include "quota_monitor/fetch_outcome.h"

namespace tarnlex::quota_monitor {

struct ClaudeQuotaWindow {
    double used_percent = 0;
    std::optional<std::string> resets_at;
};

struct ClaudeQuota {
    std::optional<ClaudeQuotaWindow> five_hour, seven_day, seven_day_opus, seven_day_sonnet;
    std::optional<std::string> plan;
    std::optional<std::string> email;
    std::uint16_t status_code = 0;
    std::string fetched_at;
    bool has_data = false;
    bool needs_refresh = false;
    bool needs_login = false;
    bool blocked_by_region = false;
    std::optional<std::string> error;
    bool stale = false;
};
nlohmann::ordered_json to_json(const ClaudeQuota& quota);

struct NoCredentials {};
// No usable login, a failure text (client set-up, unreadable body), or an answer record.
using UsageOutcome = std::variant<NoCredentials, std::string, ClaudeQuota>;

// claudeAiOauth.accessToken trimmed when not blank; claudeAiOauth.subscriptionType.
std::optional<std::string> credentials_access_token(std::string_view credentials);
std::optional<std::string> subscription_type(std::string_view credentials);

ClaudeQuota error_quota(std::string error, std::uint16_t status, std::optional<std::string> email,
                        std::optional<std::string> plan, SystemTime now);
ClaudeQuota parse_usage(std::string_view body, std::optional<std::string> email, std::optional<std::string> plan,
                        SystemTime now);
// The cached record and its _cached_at, when the cache is an answer of this account younger than max_age.
std::optional<std::pair<ClaudeQuota, double>> cache_entry_from_json(std::string_view text,
                                                                   const std::optional<std::string>& email,
                                                                   const std::optional<std::string>& plan, SystemTime now,
                                                                   std::int64_t max_age_seconds);

// The process's last answer (two minutes), shared by the command and the passes.
class UsageMemory {
public:
    std::optional<ClaudeQuota> fresh(const std::optional<std::string>& email, std::chrono::steady_clock::time_point now);
    void store(ClaudeQuota quota, std::optional<std::string> email, std::chrono::steady_clock::time_point now);
    void clear();

private:
    struct Entry {
        ClaudeQuota quota;
        std::optional<std::string> email;
        std::chrono::steady_clock::time_point stored;
    };
    std::mutex mutex_;
    std::optional<Entry> entry_;
};
UsageMemory& usage_memory();
void clear_memory_cache();

// One read of the usage endpoint with these credentials; writes the shared cache when asked and
// the answer has data.
UsageOutcome fetch_usage(const FetchContext& ctx, const std::optional<std::string>& email, std::string_view credentials,
                         bool write_shared_cache);
// The current login's usage: memory, then the shared cache, then (outside a cool-down unless
// forced) the endpoint.
UsageOutcome fetch_with_cache(const FetchContext& ctx, bool force);

}  // namespace tarnlex::quota_monitor
