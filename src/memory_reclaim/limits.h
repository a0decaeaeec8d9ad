#pragma once
// Every threshold, size and time of the memory area.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tarnlex::memory_reclaim::limits {

inline constexpr std::uint64_t kMiB = 1048576;
// Below this much available commit and ratio the level is "critical" ...
inline constexpr std::uint64_t kCriticalBytes = 800 * kMiB;
inline constexpr double kCriticalRatio = 0.10;
// ... and below these "severe".
inline constexpr std::uint64_t kSevereBytes = 1500 * kMiB;
inline constexpr double kSevereRatio = 0.15;
// Pressure stall: the share of the last 10 s in which every task waited on memory. This much
// is at least "severe", however much the counters say is free ...
inline constexpr double kPsiSevereFull = 10.0;
// ... and this much "critical".
inline constexpr double kPsiCriticalFull = 30.0;

// Swap advice: at least this much ...
inline constexpr std::uint64_t kSwapSmallSuggestionMb = 4096;
// ... for machines whose quarter of memory is at most this; larger ones get the quarter rounded
// up to this step, never more than the cap. A swap this large is never called undersized.
inline constexpr std::uint64_t kSwapSmallQuarterMb = 3072;
inline constexpr std::uint64_t kSwapStepMb = 1024;
inline constexpr std::uint64_t kSwapSuggestionCapMb = 32768;
inline constexpr std::uint64_t kSwapEnoughMb = 16384;

// Reclaim list: groups below this much commit are left out unless the caller says otherwise.
inline constexpr std::uint64_t kDefaultMinMb = 200;
// The parent chain is climbed at most this far to find a group's program.
inline constexpr int kMaxClimb = 16;
// A group shows at most this many window titles.
inline constexpr std::size_t kMaxTitles = 3;
// After the kill the survivors are looked for this often, until the deadline.
inline constexpr std::chrono::milliseconds kClosePoll{150};
inline constexpr std::chrono::milliseconds kCloseDeadline{2000};

}  // namespace tarnlex::memory_reclaim::limits
