#pragma once
// Failed credentials counted per client address: 10 failures within a fixed 60 s window lock the
// address for 5 minutes; a success forgets it. Shared by bearer authentication and pairing, so
// every kind of guess adds to one count. The clock is injectable so tests step time. Records that
// no longer count (window over, lock run out) are pruned as the map grows, so addresses that
// failed once and never came back do not pile up.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "phone/limits.h"

namespace tarnlex::phone {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

struct FailCounted {
    std::uint32_t count;
};
struct FailJustLocked {};
struct FailStillLocked {};
using FailOutcome = std::variant<FailCounted, FailJustLocked, FailStillLocked>;

class FailureTracker {
public:
    explicit FailureTracker(SteadyClock clock = [] { return std::chrono::steady_clock::now(); })
        : clock_(std::move(clock)) {}

    // Whole seconds left of ip's lock-out (rounded down, at least 1); none when not locked.
    std::optional<std::uint64_t> lockout_remaining(const std::string& ip) const;
    FailOutcome record_failure(const std::string& ip);
    void clear(const std::string& ip);
    // Addresses with a record.
    std::size_t tracked() const;

private:
    struct Record {
        std::chrono::steady_clock::time_point window_start;
        std::uint32_t count = 0;
        std::optional<std::chrono::steady_clock::time_point> locked_until;
    };
    // Removes the records that would act as no record at all; the caller holds the lock.
    void prune(std::chrono::steady_clock::time_point now);

    SteadyClock clock_;
    mutable std::mutex mutex_;
    std::map<std::string, Record> records_;
    std::size_t prune_at_ = limits::kTrackerPruneAt;  // the map's size that triggers the next prune
};

}  // namespace tarnlex::phone
