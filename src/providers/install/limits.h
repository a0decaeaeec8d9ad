#pragma once
// Every time limit of tool installation, each with the reason it has that value.
#include <cstdint>

namespace tarnlex::providers::install::limits {

// One `npm install -g` (and an OpenCode self-upgrade, and a vendor install script): a slow
// mirror and a large package fit, a dead network does not hang the command for ever.
inline constexpr std::uint64_t kInstallRunSecs = 300;
// `npm prefix -g` / `npm config get prefix` read npm's configuration only.
inline constexpr std::uint64_t kNpmPrefixSecs = 20;
// `npm view <package> versions` is one registry request, answered in seconds; an unreachable
// registry (npm itself retries for over a minute) must not leave the version list spinning.
inline constexpr std::uint64_t kNpmViewSecs = 25;
// The installed tool's own `--version` (before and after an install): a tool that runs answers
// in seconds even on a cold start; one that hangs must not keep the install from answering.
inline constexpr std::uint64_t kVersionCheckSecs = 30;
// `node --version`, read before an install to check the package's engines.
inline constexpr std::uint64_t kNodeVersionSecs = 10;
// Downloading a vendor's install script (a few kilobytes).
inline constexpr std::uint64_t kScriptDownloadSecs = 120;
// A version or dist-tag longer than this is not one.
inline constexpr std::size_t kMaxVersionText = 64;

}  // namespace tarnlex::providers::install::limits
