#pragma once
// The Claude Code SessionStart hook through which the application learns which transcript each
// of its terminal sessions is on: the recorder script and its settings.json entry. The log it
// writes is the transcripts area's (transcripts/tracker_file.h).
#include <filesystem>
#include <string_view>

namespace tarnlex::startup {

inline constexpr std::string_view kRecorderScriptName = ".tarnlex-claude-session-recorder.js";
// Adds the hook entry to settings.json unless one is there already.
void register_session_hook(const std::filesystem::path& claude_dir);

// All of it once the user allowed the hook: folder, trim, script, and the hook entry. Otherwise only
// a script already there is refreshed; nothing is created. Every failure is logged and skipped.
void install_session_tracker(const std::filesystem::path& claude_dir, bool register_hook = true);

}  // namespace tarnlex::startup
