#pragma once
// Every time-out, interval, age and cap of the start-up area.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tarnlex::startup::limits {

using namespace std::chrono_literals;

// A watchdog still alive this long after its start is trusted with the hand-over.
inline constexpr std::chrono::milliseconds kWatchdogProbeDelay = 300ms;

// Slot records untouched this long belong to endpoints that no longer exist.
inline constexpr std::chrono::seconds kSlotRecordMaxAge = 604'800s;
// Numbered instances picked automatically run from 2 to this number.
inline constexpr std::uint32_t kFirstAutoInstance = 2;
inline constexpr std::uint32_t kLastAutoInstance = 99;
// The instance a process becomes when every slot is taken (it holds no lock).
inline constexpr std::uint32_t kOverflowInstance = 100;

// Periodic jobs: first pass after start and the sleep between passes.
inline constexpr std::chrono::seconds kTrashCleanFirstDelay = 3600s;
inline constexpr std::chrono::seconds kTrashCleanPeriod = 3600s;
// Trashed local sessions are kept this many days before they are deleted for good.
inline constexpr int kTrashRetentionDays = 7;
// MCP audit rows are kept this many days.
inline constexpr int kMcpAuditRetentionDays = 30;

// Watchdog: the first restart waits this long, doubling per quick failure up to the cap.
inline constexpr std::chrono::milliseconds kRestartBackoffFirst = 1000ms;
inline constexpr std::chrono::milliseconds kRestartBackoffMax = 30'000ms;
// A run at least this long counts as healthy and resets the back-off.
inline constexpr std::chrono::seconds kHealthyRunTime = 60s;
// More than this many restarts inside the window means the application cannot start: give up.
inline constexpr int kMaxRestartsInWindow = 5;
inline constexpr std::chrono::seconds kRestartWindow = 300s;
// A PTY host still alive this long after its start is handed to the application.
inline constexpr std::chrono::milliseconds kPtyHostProbeDelay = 300ms;
// The watchdog waits on the child's exit and wakes to read its health file this often; without
// a pidfd it looks at the child every poll interval instead.
inline constexpr std::chrono::milliseconds kWatchdogPoll = 100ms;
inline constexpr std::chrono::seconds kHealthCheckInterval = 5s;
// A main thread held this long by one command is logged with the command's name.
inline constexpr std::chrono::milliseconds kMainThreadHeldWarn = 30'000ms;
// With the kill setting on, a main thread held this long gets the application killed.
inline constexpr std::chrono::milliseconds kMainThreadHeldKill = 120'000ms;
// Children asked to stop get this long before they are killed.
inline constexpr std::chrono::milliseconds kChildStopGrace = 3000ms;

// The memory monitor samples this often (its first sample one period after the start) ...
inline constexpr std::chrono::seconds kMemoryMonitorPeriod{5};
// ... tells the page of pressure at most once per level in this ...
inline constexpr std::chrono::seconds kMemoryPressureRepeat{300};
// ... and keeps low-memory mode with hysteresis: on below this share of commit free, off above
// the other, so a machine hovering between them does not flap.
inline constexpr double kLowMemoryOn = 0.3;
inline constexpr double kLowMemoryOff = 0.5;
// The installed web engine is compared with the one at start this often; the one at start is read
// this soon after it (asking the package manager takes some 25 ms: not on the way to the window).
inline constexpr std::chrono::seconds kRuntimeWatchPeriod{60};
inline constexpr std::chrono::seconds kRuntimeBaselineDelay{2};
// The heartbeat line is written this often ...
inline constexpr std::chrono::seconds kHeartbeatPeriod{15};
// ... and a page silent for longer than this is suspected hung.
inline constexpr std::chrono::seconds kHangSuspectAge{9};
// The heartbeat asks the main thread whether the window is visible and waits this long for it.
inline constexpr std::chrono::milliseconds kHeartbeatWindowQuery{200};
// The visible-window fallback looks after this long, and again after as long once it showed it.
inline constexpr std::chrono::seconds kWindowFallbackDelay{5};

}  // namespace tarnlex::startup::limits
