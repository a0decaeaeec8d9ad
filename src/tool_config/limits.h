#pragma once
// Every time-out of the tool configuration area.
#include <chrono>

namespace tarnlex::tool_config::limits {

// The whole account request (/me): it also names new profiles, so it must not hold a hand-over long.
inline constexpr std::chrono::milliseconds kAccountInfoTimeout{15'000};

}  // namespace tarnlex::tool_config::limits
