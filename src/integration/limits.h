#pragma once
// The client integrations' limits.
#include <chrono>

namespace tarnlex::integration::limits {

// `grok mcp list --json` during the status check, which holds the main thread: a Grok that hangs
// past this counts as no entry (its process group is killed).
inline constexpr std::chrono::milliseconds kGrokStatusTimeout{10'000};

}  // namespace tarnlex::integration::limits
