#pragma once
// Every time-out and back-off figure of the quotas area.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tarnlex::quotas::limits {

// Each of the two Grok billing requests; one query takes at most twice this.
inline constexpr std::chrono::milliseconds kGrokQuotaTimeout{20'000};

// After a 429 from the Anthropic usage endpoint nobody calls it for this long, doubled for each
// further 429 in a row (the exponent capped), never longer than the maximum.
inline constexpr std::int64_t kCooldownBaseSeconds = 300;
inline constexpr std::int64_t kCooldownMaxExponent = 10;
inline constexpr std::int64_t kCooldownMaxSeconds = 1800;

// Token statistics go to the front-end whole: the session list and the day list are cut so the
// answer stays small however many years of transcripts lie on disk.
inline constexpr std::size_t kSessionRowsShown = 50;
inline constexpr std::size_t kDailyRowsShown = 180;
// A finished overview is served again for this long; a forced refresh rescans at once.
inline constexpr std::chrono::seconds kOverviewReuse{60};
// The whole-tree scans read files on this many threads at most: past it, one disk's page cache
// feeds no more.
inline constexpr unsigned kScanThreads = 8;
// Transcripts are read this much at a time; a longer line grows its thread's buffer to fit.
inline constexpr std::size_t kScanReadBlock = 512 * 1024;

// The monthly snapshot job: first pass after start, then every six hours.
inline constexpr std::chrono::seconds kSnapshotFirstDelay{300};
inline constexpr std::chrono::seconds kSnapshotPeriod{21'600};
// The counting rules that produced a snapshot row; a row of an older version is replaced, not
// kept by the high-water rule, so a corrected count can lower it.
inline constexpr std::int64_t kSnapshotAlgoVersion = 2;

// The usage report lists this many projects, with shares over all of them.
inline constexpr std::size_t kReportProjects = 10;

}  // namespace tarnlex::quotas::limits
