#pragma once
// Every size cap and time-out of the window layer.
#include <chrono>
#include <cstddef>

namespace tarnlex::platform::limits {

// An IPC request body larger than this is refused before it reaches a command: the front-end
// never sends more, and a runaway page must not make the core buffer without bound.
inline constexpr std::size_t kIpcMaxBodyBytes = 64 * 1024 * 1024;
// Request bodies are read in chunks of this size.
inline constexpr std::size_t kIpcReadChunk = 64 * 1024;

// A D-Bus call to a desktop service (tray host check, sleep inhibitor) waits at most this: the
// callers run on the main thread and must not hang with a stalled service.
inline constexpr int kDbusCallTimeoutMs = 2000;

// A Wayland session tells no client where its panels are (GTK reports the whole monitor as the
// work area): this much of each edge (logical pixels) is left to them, as a top bar or a dock of
// the common desktops takes.
inline constexpr int kGuessedPanelMargin = 48;

// How long the desktop portal may take to answer a request: the desktop may first ask the person
// (to confirm global keys, to let the application type).
inline constexpr std::chrono::seconds kPortalAnswerWait{30};

// A wait on the main loop for a condition looks at it again this often even when no event came:
// what it waits for may change on another thread, which does not wake the loop.
inline constexpr std::chrono::milliseconds kMainLoopRecheck{20};

// The web processes' memory limit and the fractions of it where WebKit, looking every 30 s at the
// anonymous memory a web process holds, releases caches and collects (conservative: WebKit's own
// third, about 85 MiB, at which the figures of a terminal flood were measured), and also drops
// compiled code and collects in full (strict, 160 MiB). The workbench with a terminal holds about
// 95 MiB of it. WebKit takes a conservative fraction only below the strict one in force, so the
// strict one is set first.
inline constexpr unsigned kWebMemoryLimitMib = 256;
inline constexpr double kWebMemoryConservative = 0.33;
inline constexpr double kWebMemoryStrict = 0.625;

// EGL's devices looked at when choosing how the web processes paint: more than a machine has GPUs.
inline constexpr std::size_t kMaxEglDevices = 16;

// The package manager asked for an installed version: dpkg-query reads its whole database (some
// 25 ms); a stuck one must not hold the caller.
inline constexpr std::chrono::milliseconds kPackageQueryTimeout{5000};
inline constexpr std::size_t kPackageQueryOutputBytes = 4096;

}  // namespace tarnlex::platform::limits
