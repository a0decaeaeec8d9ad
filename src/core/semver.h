#pragma once
// Semantic versions ("1.2.3-rc.1+build"): parsed strictly and ordered by precedence.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnlex::core {

struct SemVer {
    std::uint64_t major, minor, patch;
    std::string pre, build;
};
Result<SemVer> parse_semver(std::string_view text);
// -1, 0 or 1 as a ranks below, with or above b.
int compare_semver(const SemVer& a, const SemVer& b);

}  // namespace tarnlex::core
