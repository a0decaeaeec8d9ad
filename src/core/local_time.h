#pragma once
// Clock texts for file names and labels: the local wall-clock time in a strftime format, and
// the nanoseconds since the epoch that archive names carry.
#include <cstdint>
#include <ctime>
#include <string>

namespace tarnlex::core {

// The local time of `when` in `format`; "" when it cannot be converted.
std::string local_time_text(std::time_t when, const char* format);
// The same for now.
std::string local_now_text(const char* format);
// Now as a local RFC 3339 date-time, "YYYY-MM-DDTHH:MM:SS[.fff[fff[fff]]]+HH:MM": the shortest
// of 0, 3, 6 or 9 fraction digits that keeps the clock's value.
std::string local_rfc3339_now();
// Nanoseconds since the Unix epoch; 0 when the clock does not fit a signed 64-bit count.
std::int64_t unix_nanos_now();

}  // namespace tarnlex::core
