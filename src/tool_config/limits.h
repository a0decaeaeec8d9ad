#pragma once
// Every time-out of the tool configuration area.
#include <chrono>

namespace tarnlex::tool_config::limits {

// The whole account request (/me): it also names new profiles, so it must not hold a hand-over long.
inline constexpr std::chrono::milliseconds kAccountInfoTimeout{15'000};

// A custom endpoint's model list: an unreachable endpoint must not hold a switch for long.
inline constexpr std::chrono::milliseconds kModelListTimeout{15'000};

// The transcript finder's depth: session folders are a few levels deep, and a bound keeps a
// pathological tree from exhausting the stack.
inline constexpr int kFinderMaxDepth = 16;

}  // namespace tarnlex::tool_config::limits
