/*
 * Turns date-time text into nanoseconds since the Unix epoch, giving none at the first part that
 * does not fit. Date and time are read at fixed positions, then an optional fraction and a
 * required offset through an index that must finish exactly at the end. The checked date becomes a
 * day count, the offset is subtracted to reach UTC, and the result is clamped to 64 bits.
 */
#include "core/rfc3339.h"

#include <limits>

#include "core/text.h"

namespace tarnlex::core {
namespace {

// Leaves out untouched on failure, so a caller may use it only after a true result.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's days_from_civil).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years start in March here, which puts the leap day last: 1970-01-01 counts as year 1969, day
    // 306, giving 719468 - 719468 = 0.
    y -= m <= 2;
    // Division truncates toward zero, so a negative year is shifted to round down; January of year
    // 0 becomes -1 and lands in era -1.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

std::optional<std::int64_t> parse_rfc3339_ns(std::string_view raw) {
    std::string text = core::trim(raw);
    std::string_view s = text;
    int year, month, day, hour, minute, second;
    // The size test has to precede the fixed indexes below, which reach s[16].
    if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
        !digits(s, 8, 2, day))
        return std::nullopt;
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
    if (!digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
        !digits(s, 17, 2, second))
        return std::nullopt;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1) return std::nullopt;
    if (day > kDays[month - 1] + (month == 2 && leap(year) ? 1 : 0)) return std::nullopt;
    if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
    std::size_t i = 19;
    std::int64_t nanos = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        std::size_t start = i;
        // The first digit is worth 100 ms, so ".25" gives 250000000. After nine digits scale is 0
        // and further digits are accepted but add nothing.
        std::int64_t scale = 100'000'000;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            nanos += (s[i] - '0') * scale;
            scale /= 10;
            ++i;
        }
        if (i == start) return std::nullopt;
    }
    if (i >= s.size()) return std::nullopt;
    std::int64_t offset_seconds = 0;
    if (s[i] == 'Z' || s[i] == 'z') {
        ++i;
    } else if (s[i] == '+' || s[i] == '-') {
        int oh, om;
        if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) || oh > 23 ||
            om > 59)
            return std::nullopt;
        // Local time is ahead of UTC for "+", so the signed offset is subtracted later:
        // 10:00+02:00 becomes 08:00Z.
        offset_seconds = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
        i += 6;
    } else {
        return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    // A leap second reads as the last second of its minute.
    if (second == 60) second = 59;
    std::int64_t secs = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                        hour * 3600 + minute * 60 + second - offset_seconds;
    // Past what nanoseconds can count (after 2262, before 1677) a time saturates, so a far-future
    // expiry such as 9999-12-31 stays in the future instead of wrapping into the past.
    constexpr std::int64_t kMaxSecs = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
    // kMaxSecs stops one second short of the limit, leaving room for nanos in the final sum.
    if (secs > kMaxSecs) return std::numeric_limits<std::int64_t>::max();
    if (secs < -kMaxSecs) return std::numeric_limits<std::int64_t>::min();
    return secs * 1'000'000'000 + nanos;
}

}  // namespace tarnlex::core
