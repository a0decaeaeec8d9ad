/*
 * Backs the clock interface with the system's own clocks and converts instants to whole Unix
 * counts and to local text.
 */
#include "quota_monitor/clock.h"

#include <thread>

#include "core/local_time.h"

namespace tarnlex::quota_monitor {
namespace {

class RealClock final : public QuotaClock {
public:
    SystemTime now() override { return std::chrono::system_clock::now(); }
    std::chrono::steady_clock::time_point steady_now() override { return std::chrono::steady_clock::now(); }
    void sleep_for(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

// The static is built once on first use, even with several threads calling, and the reference
// stays valid until program exit.
QuotaClock& real_clock() {
    static RealClock clock;
    return clock;
}

// Floors instead of truncating, so -0.5 s gives -1, not 0.
std::int64_t unix_seconds(SystemTime t) {
    return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::int64_t unix_millis(SystemTime t) {
    return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

SystemTime from_unix_seconds(std::int64_t s) { return SystemTime(std::chrono::seconds(s)); }

std::string format_local_time(SystemTime t) {
    return core::local_time_text(static_cast<std::time_t>(unix_seconds(t)), "%Y-%m-%d %H:%M:%S");
}

}  // namespace tarnlex::quota_monitor
