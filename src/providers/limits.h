#pragma once
// Every time limit and size figure of the provider area, each with the reason it has that value.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tarnlex::providers::limits {

// A tool's "--version" run (standard detection, custom path, install locations): long enough for
// a Node.js-based CLI to start on a loaded machine, short enough that detection never hangs.
inline constexpr std::uint64_t kVersionRunSecs = 5;
// The Node.js version probe and provider version probes: `node --version` answers in milliseconds.
inline constexpr std::uint64_t kProbeVersionSecs = 3;
// `npm --version` starts Node.js and loads npm itself, which is slower than a bare version probe.
inline constexpr std::uint64_t kNpmProbeSecs = 8;
// `npm prefix -g` is part of detection, so it gets the detection time-out rather than none.
inline constexpr std::uint64_t kNpmPrefixSecs = kVersionRunSecs;
// The npm global folder changes rarely; a parallel detection of nine tools asks npm once, not nine times.
inline constexpr std::chrono::seconds kNpmPrefixReuse{30};
// A cached detection asked again this soon after a background refresh ended answers from the
// rows it wrote: a page showing the tools list again does not start every tool again.
inline constexpr std::chrono::seconds kToolRefreshRest{30};
// Cached tool rows older than three days are re-detected in the background.
inline constexpr std::int64_t kToolCacheFreshSecs = 259'200;
// A version token longer than this is noise, not a version.
inline constexpr std::size_t kMaxVersionBytes = 30;
// A package.json larger than this is not a tool's manifest; it is not read for a version.
inline constexpr std::uintmax_t kMaxPackageJsonBytes = 1024 * 1024;
// The npm-based tools need at least this Node.js major version.
inline constexpr std::uint32_t kMinNodeMajor = 20;

// The full Claude listing reads this much of each transcript for its project path and title.
inline constexpr std::size_t kClaudeHeadBytes = 65'536;
// It reads them in pieces from this size on (doubling), stopping once the head is known.
inline constexpr std::size_t kClaudeHeadFirstRead = 8'192;
// Heads not known from an earlier listing are read by this many threads once there are this many
// (the first listing of a large store); a few changed files are read in the caller's thread.
inline constexpr unsigned kClaudeHeadThreads = 4;
inline constexpr std::size_t kClaudeHeadParallelFrom = 64;
// A listing trusts what it kept of a file only when the file's last write was this long before
// it was read: coarser than any file system's time stamps (FAT keeps two seconds).
inline constexpr std::int64_t kFileMemoRacyMarginNs = 2'000'000'000;
// The quick listings estimate one message per this many bytes of transcript.
inline constexpr std::uintmax_t kBytesPerMessageEstimate = 500;
// Titles longer than this many characters keep the first kTitleKeptChars and "...": a list row's width.
inline constexpr std::size_t kTitleChars = 80;
inline constexpr std::size_t kTitleKeptChars = 77;
// A search excerpt shows a text up to this many characters whole, else this many either side of
// the match: enough to recognise the passage in a result list.
inline constexpr std::size_t kExcerptWholeChars = 200;
inline constexpr std::size_t kExcerptSideChars = 50;
// The Claude listing title is cut to this many characters.
inline constexpr std::size_t kClaudeHeadTitleChars = 60;
// A search snippet of the file-based stores shows this many bytes either side of the match.
inline constexpr std::size_t kSnippetSideBytes = 60;
// Without a match in the text, the snippet is its first this many characters.
inline constexpr std::size_t kSnippetHeadChars = 120;
// The line reader gives no line longer than this (it comes back empty): transcript lines with
// inline images reach tens of megabytes, a hostile file could make one line of its whole size.
inline constexpr std::size_t kMaxLineBytes = 128 * 1024 * 1024;
// The JSON-lines searches skip lines longer than this: such lines are tool dumps, not prose.
inline constexpr std::size_t kSearchLineMaxBytes = 4096;
// Codex keeps its rollouts in year/month/day folders; a walk deeper than this is not Codex's.
// Every walk of the sessions folder (listings and the rate-limit fallback) stops at this level.
inline constexpr int kCodexMaxWalkDepth = 7;
// The rate-limit fallback reads only the newest rollouts: the latest figures are in the latest files.
inline constexpr std::size_t kCodexRateLimitRolloutFiles = 50;
// An app-server rate-limit answer is reused this long: the quota page polls faster than limits move.
inline constexpr std::chrono::seconds kCodexRateLimitFresh{10};
// A failed probe is not retried before this: a missing or broken Codex fails the same way again.
inline constexpr std::chrono::seconds kCodexRateLimitFailureFresh{60};
// A project's Codex listing shows its newest sessions only.
inline constexpr std::size_t kCodexProjectListLimit = 30;
// The other file-based stores' project listings show the same number of newest sessions.
inline constexpr std::size_t kProjectListLimit = 30;
// OpenCode's project listing is cut by its query at this many rows.
inline constexpr int kOpenCodeListLimit = 50;
// Another tool's database may be mid-write: a read waits this long for its lock, then counts the
// store as unavailable for that call rather than holding a worker.
inline constexpr int kToolDatabaseBusyMs = 300;
// Grok's own "export" gets this long before the export is built from its files instead.
inline constexpr std::uint64_t kGrokExportSecs = 20;

}  // namespace tarnlex::providers::limits
