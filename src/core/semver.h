#pragma once
// Semantic versions ("1.2.3-rc.1+build"): parsed strictly (pre-release and build are
// dot-separated identifiers of [0-9A-Za-z-]) and ordered by precedence.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnlex::core {

struct SemVer {
    std::uint64_t major, minor, patch;
    std::string pre, build;
};
// Refused as "参数无效: 版本号不是语义化版本: <text>".
Fallible<SemVer> parse_semver(std::string_view text);
// -1, 0 or 1 as a ranks below, with or above b.
int compare_semver(const SemVer& a, const SemVer& b);
// "1.2.3" or "1.2.3-rc.1", rebuilt from the parsed parts (build metadata left out): what a file
// named after a version carries.
std::string semver_file_stem(const SemVer& v);

}  // namespace tarnlex::core
