#pragma once
// The time stamps of Claude Code transcripts: RFC 3339 date-times with an offset. They stay text
// everywhere and are parsed only to compare two of them.
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnlex::transcripts {

// Nanoseconds since the Unix epoch of "YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)" ("t"/" " for
// "T", "z" for "Z" accepted), after trimming; none for anything else.
std::optional<std::int64_t> parse_rfc3339_ns(std::string_view text);

// a - b in whole seconds, truncated toward zero.
inline std::int64_t whole_seconds_between(std::int64_t a_ns, std::int64_t b_ns) {
    return (a_ns - b_ns) / 1'000'000'000;
}

}  // namespace tarnlex::transcripts
