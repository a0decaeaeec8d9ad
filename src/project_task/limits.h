#pragma once
// Every size cap, time-out and interval of project tasks and the project scan.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tarnlex::project_task::limits {

// Deleting a task waits this long for its start, stop or restart; a stuck one must not keep the
// row from going.
inline constexpr std::chrono::milliseconds kDeleteLockWait{3000};
// Restart waits this long for the old run's root process before it starts the new run.
inline constexpr std::chrono::milliseconds kRestartExitWait{5000};
// A port kill waits this long for each killed process to be gone before counting it.
inline constexpr std::chrono::milliseconds kPortKillExitWait{3000};
// The port check's connection attempt; a listener on loopback answers far sooner.
inline constexpr std::chrono::milliseconds kPortProbeTimeout{300};
// Finding a port's owners reads every process's descriptor folder, then every link in it (a few
// microseconds of kernel time each). Both are shared out: one more thread for each this many
// folders or links (a thread's start costs a few dozen microseconds, so a small scan stays on
// the calling thread), ...
inline constexpr std::size_t kPortScanFoldersPerThread = 100;
inline constexpr std::size_t kPortScanLinksPerThread = 1000;
// ... at most this many in all, since the reads of one folder share the kernel's locks;
inline constexpr std::size_t kPortScanThreads = 4;
// each thread takes this many links at a time, so one large folder is shared out too.
inline constexpr std::size_t kPortScanRun = 256;
// The protected ancestors of the application are followed this many parent links up.
inline constexpr int kAncestorSteps = 32;
// Freezing a process tree repeats its walk until no new member appears, at most this often
// (each pass stops what the last one found, so a forking tree runs out of new members fast).
inline constexpr int kTreeFreezePasses = 8;

// The banner's rule line is this many box-drawing characters wide.
inline constexpr std::size_t kBannerRuleWidth = 60;

// The scan enters folders down to this many levels below the project folder.
inline constexpr int kScanDepth = 3;
// Per scanned folder: qmake project files, compose services, make targets.
inline constexpr std::size_t kMaxProFiles = 3;
inline constexpr std::size_t kMaxComposeServices = 8;
inline constexpr std::size_t kMaxMakeTargets = 10;
// Per scanned folder: built programs, and scripts (non-Python ones, and all together).
inline constexpr std::size_t kMaxExecutables = 5;
inline constexpr std::size_t kMaxOtherScripts = 5;
inline constexpr std::size_t kMaxScripts = 10;
// A script this large or larger is neither taken as a Python entry nor searched for a port.
inline constexpr std::uintmax_t kScriptReadLimit = 262'144;
// The Spring main-class search descends at most this deep below src/main/java.
inline constexpr int kSpringMainDepth = 12;
// Port of a Spring or Quarkus module without one in its configuration.
inline constexpr std::uint16_t kDefaultJavaPort = 8080;

}  // namespace tarnlex::project_task::limits
