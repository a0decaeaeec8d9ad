/*
 * Turns the system clock into local-time text or a nanosecond count, with the offset and fraction
 * of the RFC 3339 form worked out by hand.
 */
#include "core/local_time.h"

#include <chrono>
#include <cstdlib>
#include <fmt/format.h>

namespace tarnlex::core {

std::string local_time_text(std::time_t when, const char* format) {
    std::tm local{};
    if (!::localtime_r(&when, &local)) return {};
    char text[64];
    // strftime returns 0 when the result does not fit the buffer, so an overlong text comes back
    // empty, not cut.
    const std::size_t n = std::strftime(text, sizeof text, format, &local);
    return std::string(text, n);
}

std::string local_now_text(const char* format) { return local_time_text(std::time(nullptr), format); }

std::string local_rfc3339_now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    std::tm tm{};
    if (!::localtime_r(&ts.tv_sec, &tm)) return {};
    char base[32];
    std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = base;
    if (ts.tv_nsec != 0) {
        // Padding to nine digits keeps leading zeros: 5000 ns is "000005000", trimmed to "000005".
        std::string digits = fmt::format("{:09d}", ts.tv_nsec);
        while (digits.size() > 3 && digits.ends_with("000")) digits.resize(digits.size() - 3);
        out += "." + digits;
    }
    const long offset = tm.tm_gmtoff;
    // The sign is written apart from the absolute value: -12600 gives "-03:30", and -1800 keeps
    // its minus although its hour is 0.
    out += fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', std::labs(offset) / 3600, std::labs(offset) % 3600 / 60);
    return out;
}

std::int64_t unix_nanos_now() {
    using namespace std::chrono;
    const auto since = system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return duration_cast<nanoseconds>(since).count();
}

}  // namespace tarnlex::core
