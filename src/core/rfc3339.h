#pragma once
// RFC 3339 date-times with an offset (transcript stamps, quota reset hints): kept as text and
// parsed only to compare or convert them.
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnlex::core {

// Nanoseconds since the Unix epoch of "YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)" ("t"/" " for
// "T", "z" for "Z" accepted), after trimming; none for anything else.
std::optional<std::int64_t> parse_rfc3339_ns(std::string_view text);

// a - b in whole seconds, truncated toward zero.
inline std::int64_t whole_seconds_between(std::int64_t a_ns, std::int64_t b_ns) {
    return (a_ns - b_ns) / 1'000'000'000;
}

}  // namespace tarnlex::core
