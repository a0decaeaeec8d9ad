#pragma once
// Sizes and ages of the status-line area.
#include <cstddef>
#include <cstdint>

namespace tarnlex::statusline::limits {

// A runtime-model file older than this (in milliseconds) describes a session that has gone quiet.
inline constexpr std::int64_t kRuntimeModelMaxAgeMs = 6LL * 3600 * 1000;
// Session ids name files: at most this many characters of [A-Za-z0-9_-].
inline constexpr std::size_t kSessionIdMaxLength = 64;

}  // namespace tarnlex::statusline::limits
