#pragma once
// Every time-out, threshold and size of the shell area.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tarnlex::shell::limits {

// Brotli is decoded through windows of this size, as the table's format expects.
inline constexpr std::size_t kBrotliWindow = 4096;
// A renderer crash this many seconds or more after the first one of a window opens a new window.
inline constexpr std::uint64_t kCrashWindowSeconds = 61;
// The third crash inside one window is a storm: reloading again would only crash again.
inline constexpr std::uint32_t kCrashStormCount = 3;
// After a reload starts, the page must answer a heartbeat within this, or recovery failed.
inline constexpr std::chrono::seconds kReloadDeadline{15};
// Forced exits wait this long so the log lines reach the disk.
inline constexpr std::chrono::milliseconds kForcedExitDelay{200};
// Before the application runs itself again, its web engine's processes get this long to end
// after SIGTERM, then SIGKILL and as long again to be reaped.
inline constexpr std::chrono::seconds kEngineExitWait{2};
// After the browser side is lost the notice stays this long before the process ends.
inline constexpr std::chrono::seconds kBrowserLostExitDelay{2};
// A front-end silent for this long counts as dead at exit ...
inline constexpr std::chrono::milliseconds kStaleHeartbeat{60'000};
// ... unless the process is younger than this ...
inline constexpr std::chrono::seconds kStaleMinUptime{60};
// ... or woke from sleep less than this ago.
inline constexpr std::chrono::milliseconds kPostWakeGrace{30'000};
// The OAuth reconcile runs on a focus gain only when this many whole seconds have passed since
// its last focus run.
inline constexpr std::chrono::seconds kFocusReconcileInterval{5};
// A focus loss of the tab menu is judged this long after it, so that a window manager handing
// the focus straight back has done so; what the server then says decides.
inline constexpr std::chrono::milliseconds kMenuFocusSettle{100};
// The context is built on a thread with this stack, as the shell's generated context is large.
inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

}  // namespace tarnlex::shell::limits
