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
// Nanoseconds since the Unix epoch; 0 when the clock does not fit a signed 64-bit count.
std::int64_t unix_nanos_now();

}  // namespace tarnlex::core
