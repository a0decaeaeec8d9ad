#pragma once
// The Claude Code SessionStart hook through which the application learns which transcript each
// of its terminal sessions is on: the recorder script, its log and its settings.json entry.
// The log is shared with the running hooks; it is only ever rewritten under their lock.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnlex::startup {

inline constexpr std::string_view kRecorderScriptName = ".tarnlex-claude-session-recorder.js";
inline constexpr std::string_view kTrackerLogName = ".tarnlex-claude-sessions.jsonl";
inline constexpr std::string_view kTrackerTrimName = ".tarnlex-claude-sessions.jsonl.trim";
// The lock file both the trim and the recorder take (flock); never renamed, never deleted.
inline constexpr std::string_view kTrackerLockName = ".tarnlex-claude-sessions.jsonl.lock";

// Cuts the log to its newest lines when it is too long; returns the old line count when it cut.
std::optional<std::size_t> trim_tracker_log(const std::filesystem::path& claude_dir);

// Appends one line (ended by "\n" here) to the log under the lock the trim and the hooks
// take, creating the log when missing; the system's text when it cannot be written.
Fallible<void> append_tracker_line(const std::filesystem::path& claude_dir, std::string_view line);

// Adds the hook entry to settings.json unless one is there already.
void register_session_hook(const std::filesystem::path& claude_dir);

// All of it: folder, trim, script, hook entry. Every failure is logged and skipped.
void install_session_tracker(const std::filesystem::path& claude_dir);

}  // namespace tarnlex::startup
