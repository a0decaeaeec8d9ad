#pragma once
// Every time limit of tool installation, each with the reason it has that value.
#include <cstdint>
#include <limits>

namespace tarnlex::providers::install::limits {

// One `npm install -g` (and an OpenCode self-upgrade, and a vendor install script): a slow
// mirror and a large package fit, a dead network does not hang the command for ever.
inline constexpr std::uint64_t kInstallRunSecs = 300;
// `npm prefix -g` / `npm config get prefix` read npm's configuration only.
inline constexpr std::uint64_t kNpmPrefixSecs = 20;
// `npm view <package> versions` is one registry request, answered in seconds; an unreachable
// registry (npm itself retries for over a minute) must not leave the version list spinning.
inline constexpr std::uint64_t kNpmViewSecs = 25;
// The installed tool's own `--version` inside an installation has no limit of its own.
inline constexpr std::uint64_t kNoLimitSecs = std::numeric_limits<std::uint64_t>::max();
// Downloading a vendor's install script (a few kilobytes).
inline constexpr std::uint64_t kScriptDownloadSecs = 120;
// A version or dist-tag longer than this is not one.
inline constexpr std::size_t kMaxVersionText = 64;

}  // namespace tarnlex::providers::install::limits
