#pragma once
// The two changes the workbench makes to Claude Code's own settings.json for its features, made
// only once the user allowed them in the first-start question: the SessionStart hook through
// which it learns which transcript each terminal is on, and `skipDangerousModePermissionPrompt`,
// which lets a terminal started in bypass mode open without Claude Code's own warning. Both touch
// another tool's safety behaviour, so nothing is written while the answer is missing or "no".
#include <filesystem>
#include <string_view>

#include "core/error.h"
#include "database/database.h"

namespace tarnlex::startup {

// Setting: "allowed" or "declined"; absent while the user has not answered.
inline constexpr std::string_view kClaudeChangesKey = "claude.startupChanges";

enum class ClaudeChanges { Unasked, Allowed, Declined };

Fallible<ClaudeChanges> load_claude_changes(database::Database& db);

// Stores the answer; "allowed" makes both changes at once.
Fallible<void> answer_claude_changes(database::Database& db, const std::filesystem::path& claude_dir, bool allow);

// Both changes; a file that cannot be read or is not an object is left as it is (logged).
void apply_claude_changes(const std::filesystem::path& claude_dir);

// settings.json's `skipDangerousModePermissionPrompt` made true; a missing file is created.
void ensure_dangerous_prompt_skipped(const std::filesystem::path& settings_path);

}  // namespace tarnlex::startup
