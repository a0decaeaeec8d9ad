#pragma once
// Time-outs and back-off figures of the quota area.
#include <cstdint>

namespace tarnlex::quotas::limits {

// After a 429 from the Anthropic usage endpoint nobody calls it for this long, doubled for each
// further 429 in a row (the exponent capped), never longer than the maximum.
inline constexpr std::int64_t kCooldownBaseSeconds = 300;
inline constexpr std::int64_t kCooldownMaxExponent = 10;
inline constexpr std::int64_t kCooldownMaxSeconds = 1800;

}  // namespace tarnlex::quotas::limits
