#pragma once
// Every interval, time-out and size of the Claude Code settings area. The hook scripts carry their
// own copies of the guard's waiting times (dangerous-command-guard.cjs); keep both in step.
#include <chrono>
#include <cstddef>

namespace tarnlex::claude_settings::limits {

// How often the watcher lists the exchange folder without inotify: short enough that the guard's pick-up limit
// (4 s) is never reached while the application runs.
inline constexpr std::chrono::milliseconds kDangerWatchInterval{250};
// With inotify watching the folder, it is still listed this often: a missed event or a folder
// made anew is caught well inside the same pick-up limit.
inline constexpr std::chrono::milliseconds kDangerWatchFallback{2000};
// Claude Code's time-out for the guard hook, in its own unit (milliseconds as Claude Code reads
// it); above the script's 120 s answer wait so the script always decides.
inline constexpr int kGuardHookTimeout = 130000;
// Claude Code's time-out for the compact-language hook.
inline constexpr int kCompactHookTimeout = 10;
// Longest reply language, in Unicode scalar values: a language name, not a prompt.
inline constexpr std::size_t kMaxLanguageChars = 40;
// Version of the guidance block written today; blocks with a lower one are outdated.
inline constexpr unsigned kGuidanceVersion = 6;
// Bytes of the SHA-256 digest that make a guidance fingerprint.
inline constexpr std::size_t kFingerprintBytes = 4;

}  // namespace tarnlex::claude_settings::limits
