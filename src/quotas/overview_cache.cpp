/*
 * Keeps one finished overview with its time stamp under a mutex and hands out copies until it ages
 * out. The scan runs outside the lock, so callers that find the overview stale at the same moment
 * each scan, and the last store stays.
 */
#include "quotas/overview_cache.h"

#include <exception>

#include "core/say.h"
#include "quotas/limits.h"

namespace tarnlex::quotas {

std::optional<TokenStatsOverview> OverviewCache::fresh() const {
    std::lock_guard lock(mutex_);
    if (!stored_at_) return std::nullopt;
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(clock_() - *stored_at_);
    if (age >= limits::kOverviewReuse) return std::nullopt;
    return overview_;
}

void OverviewCache::store(const TokenStatsOverview& overview) {
    // Copied before locking, so readers wait only for the move.
    auto copy = overview;
    std::lock_guard lock(mutex_);
    stored_at_ = clock_();
    overview_ = std::move(copy);
}

Fallible<TokenStatsOverview> OverviewCache::get_or_scan(bool force_refresh,
                                                        const std::function<Fallible<TokenStatsOverview>()>& scan) {
    if (!force_refresh)
        if (auto cached = fresh()) return std::move(*cached);
    Fallible<TokenStatsOverview> result;
    try {
        result = scan();
    } catch (const std::exception& e) {
        return std::unexpected(core::say("quotas.worker_failed", "计算线程异常: {reason}", {e.what()}));
    }
    // A failed scan leaves the earlier overview and its stamp in place.
    if (result) store(*result);
    return result;
}

}  // namespace tarnlex::quotas
