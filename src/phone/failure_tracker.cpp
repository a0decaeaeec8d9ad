/*
 * Keeps one record per address under a mutex and decides from the clock whether a failure is
 * counted, starts a lock-out or falls within one; expired records are removed or reset when a
 * later failure comes in, since no timer runs here.
 */
#include "phone/failure_tracker.h"

#include "phone/limits.h"

namespace tarnlex::phone {

std::optional<std::uint64_t> FailureTracker::lockout_remaining(const std::string& ip) const {
    std::lock_guard lock(mutex_);
    auto it = records_.find(ip);
    if (it == records_.end() || !it->second.locked_until) return std::nullopt;
    const auto now = clock_();
    if (now >= *it->second.locked_until) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::seconds>(*it->second.locked_until - now).count();
    return static_cast<std::uint64_t>(std::max<std::int64_t>(left, 1));
}

void FailureTracker::prune(std::chrono::steady_clock::time_point now) {
    std::erase_if(records_, [now](const auto& entry) {
        const Record& r = entry.second;
        // A locked record stays until its lock ends, even when its window is long over.
        if (r.locked_until) return now >= *r.locked_until;
        return now - r.window_start > limits::kFailureWindow;
    });
    // Pruning again only once the map has doubled keeps the work per failure constant.
    prune_at_ = std::max(limits::kTrackerPruneAt, 2 * records_.size());
}

std::size_t FailureTracker::tracked() const {
    std::lock_guard lock(mutex_);
    return records_.size();
}

FailOutcome FailureTracker::record_failure(const std::string& ip) {
    std::lock_guard lock(mutex_);
    const auto now = clock_();
    if (records_.size() >= prune_at_) prune(now);
    auto [it, fresh] = records_.try_emplace(ip, Record{now, 0, std::nullopt});
    Record& r = it->second;
    if (r.locked_until) {
        // A failure during the lock-out neither counts nor extends it.
        if (now < *r.locked_until) return FailStillLocked{};
        r = Record{now, 0, std::nullopt};
    }
    // The window runs from its first failure; later ones do not move it.
    if (now - r.window_start <= limits::kFailureWindow) {
        ++r.count;
        if (r.count >= limits::kFailureThreshold) {
            r.locked_until = now + limits::kLockout;
            return FailJustLocked{};
        }
        return FailCounted{r.count};
    }
    r.window_start = now;
    r.count = 1;
    return FailCounted{1};
}

void FailureTracker::clear(const std::string& ip) {
    std::lock_guard lock(mutex_);
    records_.erase(ip);
}

}  // namespace tarnlex::phone
