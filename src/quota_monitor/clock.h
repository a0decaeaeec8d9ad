#pragma once
// The one clock of the quota monitor: schedules, cool-downs, cache ages and the manual refresh's
// spacing all read it, so tests and benchmarks drive time instead of waiting for it.
#include <chrono>
#include <cstdint>
#include <string>

namespace tarnlex::quota_monitor {

using SystemTime = std::chrono::system_clock::time_point;

class QuotaClock {
public:
    virtual ~QuotaClock() = default;
    virtual SystemTime now() = 0;
    virtual std::chrono::steady_clock::time_point steady_now() = 0;
    virtual void sleep_for(std::chrono::milliseconds d) = 0;
};

// Real time.
QuotaClock& real_clock();

// Time that moves only when told to; sleeping moves it by the time slept.
class ManualClock final : public QuotaClock {
public:
    explicit ManualClock(SystemTime start = std::chrono::system_clock::now()) : now_(start) {}
    SystemTime now() override { return now_; }
    std::chrono::steady_clock::time_point steady_now() override {
        return std::chrono::steady_clock::time_point(now_.time_since_epoch());
    }
    void sleep_for(std::chrono::milliseconds d) override { advance(d); slept_ += d; }
    void advance(std::chrono::milliseconds d) { now_ += d; }
    std::chrono::milliseconds slept() const { return slept_; }

private:
    SystemTime now_;
    std::chrono::milliseconds slept_{0};
};

std::int64_t unix_seconds(SystemTime t);
std::int64_t unix_millis(SystemTime t);
SystemTime from_unix_seconds(std::int64_t s);
// The monitor's stored time form: local "%Y-%m-%d %H:%M:%S", ordered as text.
std::string format_local_time(SystemTime t);

}  // namespace tarnlex::quota_monitor
