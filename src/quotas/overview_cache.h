#pragma once
// The finished overview of one tool kept for the process: served again for a minute, replaced by
// every scan. The clock is injectable so tests step past the minute without waiting.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include "core/error.h"
#include "quotas/token_stats.h"

namespace tarnlex::quotas {

using StatsClock = std::function<std::chrono::steady_clock::time_point()>;

class OverviewCache {
public:
    explicit OverviewCache(StatsClock clock) : clock_(std::move(clock)) {}

    // A copy of the stored overview while it is younger than the reuse time (whole seconds).
    std::optional<TokenStatsOverview> fresh() const;
    void store(const TokenStatsOverview& overview);

    // The stored overview unless forced or stale, else a scan's result (stored when it succeeded).
    // A scan that throws gives "计算线程异常: {}".
    Fallible<TokenStatsOverview> get_or_scan(bool force_refresh, const std::function<Fallible<TokenStatsOverview>()>& scan);

private:
    StatsClock clock_;
    mutable std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> stored_at_;
    TokenStatsOverview overview_;
};

}  // namespace tarnlex::quotas
