#pragma once
// Every size cap of the workspace area.
#include <cstddef>

namespace tarnlex::workspace::limits {

// The remote title probe moves at most these many bytes of a transcript: the head for the first
// prompt, the tail for the title records (a long transcript is never copied whole for a title).
inline constexpr std::size_t kTitleHeadBytes = 32 * 1024;
inline constexpr std::size_t kTitleTailBytes = 64 * 1024;

}  // namespace tarnlex::workspace::limits
