/*
 * Converts moments to local calendar days as text. Single lookups ask the C library for the local
 * time; LocalDayCache instead keeps one UTC offset per quarter hour and computes the date
 * arithmetically, falling back to the library when the offset is not constant. Both paths end in
 * day_text, so their answers have the same form.
 */
#include "quotas/local_day.h"

#include <ctime>
#include <fmt/format.h>

#include "core/rfc3339.h"

namespace tarnlex::quotas {
namespace {

constexpr std::int64_t kQuarterHour = 900;
constexpr std::int64_t kDaySeconds = 86'400;

// Rounds down where C++ division rounds toward zero: -1 / 900 is 0, but the remainder is nonzero
// and the signs differ, so the result is -1. Moments before 1970 need this.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

std::optional<std::int64_t> seconds_of_rfc3339(std::string_view text) {
    auto ns = core::parse_rfc3339_ns(text);
    if (!ns) return std::nullopt;
    return floor_div(*ns, 1'000'000'000);
}

std::optional<std::tm> local_tm(std::int64_t unix_seconds) {
    const auto t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    if (!localtime_r(&t, &tm)) return std::nullopt;
    return tm;
}

std::string day_text(int year, unsigned month, unsigned day) { return fmt::format("{:04}-{:02}-{:02}", year, month, day); }

// The civil date of days since 1970-01-01 (Howard Hinnant's civil_from_days).
std::string civil_day_text(std::int64_t days) {
    // Counts from 0000-03-01, so the leap day ends the year. Day 0 becomes 719468: era 4, doe
    // 135080, yoe 369, doy 306, giving 1970-01-01.
    days += 719468;
    const std::int64_t era = floor_div(days, 146097);
    const auto doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // January and February close a year that began in March, so they belong to the next calendar
    // year.
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
    return day_text(static_cast<int>(y), m, d);
}

}  // namespace

std::optional<std::string> local_day_of(std::int64_t unix_seconds) {
    auto tm = local_tm(unix_seconds);
    if (!tm) return std::nullopt;
    return day_text(tm->tm_year + 1900, static_cast<unsigned>(tm->tm_mon + 1), static_cast<unsigned>(tm->tm_mday));
}

std::optional<std::string> local_day_of_rfc3339(std::string_view text) {
    auto seconds = seconds_of_rfc3339(text);
    if (!seconds) return std::nullopt;
    return local_day_of(*seconds);
}

// Updates its fields without a lock, so threads must not share one cache. In the initial block -1
// nothing is cached yet, and the library answers.
std::optional<std::string> LocalDayCache::day_of(std::int64_t unix_seconds) {
    const std::int64_t block = floor_div(unix_seconds, kQuarterHour);
    if (block != block_) {
        block_ = block;
        // One offset at both ends means no change inside: zones change at most once a quarter hour.
        auto first = local_tm(block * kQuarterHour);
        auto last = local_tm(block * kQuarterHour + kQuarterHour - 1);
        block_uniform_ = first && last && first->tm_gmtoff == last->tm_gmtoff;
        // Left stale for a mixed block, where it is not read.
        if (block_uniform_) offset_ = first->tm_gmtoff;
    }
    if (!block_uniform_) return local_day_of(unix_seconds);
    // With offset 3600, second 82800 becomes 86400, which is day 1: 1970-01-02.
    return civil_day_text(floor_div(unix_seconds + offset_, kDaySeconds));
}

std::optional<std::string> LocalDayCache::day_of_rfc3339(std::string_view text) {
    auto seconds = seconds_of_rfc3339(text);
    if (!seconds) return std::nullopt;
    return day_of(*seconds);
}

}  // namespace tarnlex::quotas
