#pragma once
// Every time-out and back-off figure of the quotas area.
#include <chrono>
#include <cstdint>

namespace tarnlex::quotas::limits {

// Each of the two Grok billing requests; one query takes at most twice this.
inline constexpr std::chrono::milliseconds kGrokQuotaTimeout{20'000};

// After a 429 from the Anthropic usage endpoint nobody calls it for this long, doubled for each
// further 429 in a row (the exponent capped), never longer than the maximum.
inline constexpr std::int64_t kCooldownBaseSeconds = 300;
inline constexpr std::int64_t kCooldownMaxExponent = 10;
inline constexpr std::int64_t kCooldownMaxSeconds = 1800;

}  // namespace tarnlex::quotas::limits
