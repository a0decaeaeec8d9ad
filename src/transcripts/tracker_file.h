#pragma once
// The Claude session tracker log as a file: its names beside Claude's folder, appending a line
// and cutting it back. The SessionStart hooks append to the same file at any time, so it is only
// ever rewritten, and appended to by us, under the lock file they take too.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.h"

namespace tarnlex::transcripts::claude_session_tracker {

inline constexpr std::string_view kTrackerLogName = ".tarnlex-claude-sessions.jsonl";
inline constexpr std::string_view kTrackerTrimName = ".tarnlex-claude-sessions.jsonl.trim";
// The lock file both the trim and the recorder take (flock); never renamed, never deleted.
inline constexpr std::string_view kTrackerLockName = ".tarnlex-claude-sessions.jsonl.lock";

// Cuts the log to its newest lines when it is too long; returns the old line count when it cut.
std::optional<std::size_t> trim_tracker_log(const std::filesystem::path& claude_dir);

// Appends one line (ended by "\n" here) to the log under the lock the trim and the hooks
// take, creating the log when missing; the system's text when it cannot be written.
Fallible<void> append_tracker_line(const std::filesystem::path& claude_dir, std::string_view line);

}  // namespace tarnlex::transcripts::claude_session_tracker
