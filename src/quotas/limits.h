#pragma once
// Every time-out of the quotas area.
#include <chrono>

namespace tarnlex::quotas::limits {

// Each of the two Grok billing requests; one query takes at most twice this.
inline constexpr std::chrono::milliseconds kGrokQuotaTimeout{20'000};

}  // namespace tarnlex::quotas::limits
