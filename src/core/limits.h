#pragma once
// Every size cap, time-out and interval of the application core.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tarnlex::core::limits {

// The forensics log is moved aside once it grows past this, so it stays small enough to mail.
inline constexpr std::uintmax_t kForensicsLogMaxBytes = 524'288;
// The ordinary process log rotates at this size, keeping this many files.
inline constexpr std::size_t kProcessLogMaxBytes = 5 * 1024 * 1024;
inline constexpr std::size_t kProcessLogFiles = 3;
// repair_trailing_garbage refuses first values nested deeper than this.
inline constexpr int kJsonRepairMaxDepth = 128;
// Every JSON parse refuses a document nested deeper than this: the library copies, compares and
// serialises a document recursively, so a line of a million brackets would overflow the stack.
// No file or reply we read legitimately comes near it.
inline constexpr std::size_t kJsonMaxDepth = 256;
// The login shell's PATH is probed once per start; a slow rc file must not stall it longer.
inline constexpr std::chrono::milliseconds kLoginShellProbeTimeout{3000};
// ...and then gets this long after SIGTERM to clean up: a killed rc file can leave a lock behind
// that stalls every later login shell.
inline constexpr std::chrono::milliseconds kLoginShellStopGrace{1000};
// The crash hook's signal stack: its fixed line buffers take about 75 KiB in an unoptimised
// build, and a stack overflow leaves nothing else to run on.
inline constexpr std::size_t kCrashSignalStackBytes = 256 * 1024;
// A thread that fails while another is writing its crash report waits this long for it, so the
// first report is not cut off by the second death.
inline constexpr std::chrono::milliseconds kCrashPeerReportWait{5000};
// read_file's cap when the caller names none: configuration files, logins and caches are far
// smaller, and a file that big under such a name is not one we should hold in memory.
inline constexpr std::size_t kReadFileMaxBytes = 64 * 1024 * 1024;
// The cap for files read whole that grow with a session: transcripts, their snapshots and copies,
// and the local files the web view is shown.
inline constexpr std::size_t kTranscriptReadMaxBytes = 1024 * 1024 * 1024;
// The runner reads child output in chunks of this size.
inline constexpr std::size_t kChildReadChunk = 64 * 1024;

// malloc arenas of a process: threads share them, so memory one thread freed serves the next
// request on another instead of staying resident in the first one's arena.
inline constexpr int kMallocArenas = 2;

// Written texts of this much room are kept for the next large reply (core::keep_large): pages
// already in place cost nothing to fill, while fresh ones cost more than the writing. Smaller
// ones fit in memory malloc keeps anyway; larger ones would hold too much for too long.
inline constexpr std::size_t kKeptTextFrom = 1024 * 1024;
inline constexpr std::size_t kKeptTextUpTo = 32 * 1024 * 1024;
inline constexpr std::size_t kKeptTexts = 2;

// Freed memory is handed back once malloc holds at least this much of it unused: below that a
// trim costs more than it returns.
inline constexpr std::size_t kReleaseFreedMemoryBytes = 16 * 1024 * 1024;
// How often finished work may look at malloc's free memory at most (a look locks every arena).
inline constexpr std::chrono::milliseconds kReleaseFreedMemoryCheck{100};

}  // namespace tarnlex::core::limits
