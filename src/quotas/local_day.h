#pragma once
// The local calendar day of a moment, as the statistics book usage: "%Y-%m-%d" in the process's
// time zone.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnlex::quotas {

// The local day of whole Unix seconds; none when the time cannot be converted.
std::optional<std::string> local_day_of(std::int64_t unix_seconds);
// The local day of an RFC 3339 text; none when it does not parse.
std::optional<std::string> local_day_of_rfc3339(std::string_view text);

// The same answers for many moments, mostly close together: the zone's offset is looked up once
// per quarter hour (no zone changes its offset twice within one) instead of for every moment,
// which also keeps threads off the C library's time-zone lock.
class LocalDayCache {
public:
    std::optional<std::string> day_of(std::int64_t unix_seconds);
    std::optional<std::string> day_of_rfc3339(std::string_view text);

private:
    std::int64_t block_ = -1;  // the quarter hour whose offset is known
    bool block_uniform_ = false;
    long offset_ = 0;  // seconds east of UTC throughout that quarter hour
};

}  // namespace tarnlex::quotas
