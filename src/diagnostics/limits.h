#pragma once
// Every count, size and time of the diagnostics area.
#include <chrono>
#include <cstddef>

namespace tarnlex::diagnostics::limits {

// The report carries the end of the start-up log and of the crash log.
inline constexpr std::size_t kStartupTailLines = 50;
inline constexpr std::size_t kPanicTailLines = 20;
// Only this much of a log's end is read for its tail, however long the file has grown.
inline constexpr std::size_t kTailReadBytes = 256 * 1024;
// All browser-panel probes of one report share this budget; a probe started is never cut short.
inline constexpr std::chrono::seconds kProbeBudget{10};
// A probe's failure is shown with at most this many characters.
inline constexpr std::size_t kProbeErrorChars = 200;
// Logs are copied into the bundle in pieces of this size (never whole in memory).
inline constexpr std::size_t kBundleChunkBytes = 256 * 1024;

}  // namespace tarnlex::diagnostics::limits
