#pragma once
// Every time-out, interval and pool size of command dispatch.
#include <chrono>
#include <cstddef>

namespace tarnlex::ipc::limits {

// A call that holds the main thread this long or longer is written to the start-up and forensics logs.
inline constexpr std::chrono::milliseconds kSlowCommandThreshold{1000};
// The main-thread health file is rewritten this often; a supervisor reads it to tell stuck from busy.
inline constexpr std::chrono::seconds kHealthFileInterval{5};
// A heartbeat this long after a reload of the page shows the reloaded page is alive; an earlier
// one may still come from the page before the reload.
inline constexpr std::chrono::milliseconds kReloadHeartbeatGrace{1500};
// Threads of the blocking pool at most: files, processes, SQLite and git of concurrent async
// commands wait here, so it is sized for many slow waits at once rather than for the core count.
// They start as work arrives, not all at the start.
inline constexpr std::size_t kBlockingThreads = 64;
// A blocking-pool thread that has waited this long for work ends; the next burst starts new ones.
inline constexpr std::chrono::milliseconds kBlockingThreadIdleExit{10000};
// Threads of the async runtime when the core count cannot be read.
inline constexpr std::size_t kRuntimeThreadsFallback = 4;

}  // namespace tarnlex::ipc::limits
