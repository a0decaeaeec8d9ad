#pragma once
// Failed credentials counted per client address: 10 failures within a fixed 60 s window lock the
// address for 5 minutes; a success forgets it. Shared by bearer authentication and pairing, so
// every kind of guess adds to one count. The clock is injectable so tests step time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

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

private:
    struct Record {
        std::chrono::steady_clock::time_point window_start;
        std::uint32_t count = 0;
        std::optional<std::chrono::steady_clock::time_point> locked_until;
    };
    SteadyClock clock_;
    mutable std::mutex mutex_;
    std::map<std::string, Record> records_;
};

}  // namespace tarnlex::phone
