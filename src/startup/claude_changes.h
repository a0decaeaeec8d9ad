#pragma once
// The four changes the workbench makes to Claude Code's own files for its features, made only
// once the user allowed them in the first-start question: in settings.json the SessionStart hook
// through which it learns which transcript each terminal is on, `skipDangerousModePermissionPrompt`,
// which lets a terminal started in bypass mode open without Claude Code's own warning, and
// `env.DISABLE_INSTALLATION_CHECKS`, which keeps Claude Code from asking to move away from the npm
// install the workbench manages; in .claude.json `hasCompletedOnboarding`, which lets a terminal
// open on the prompt instead of Claude Code's first-run setup. They touch another tool's files and
// safety behaviour, so nothing is written while the answer is missing or "no".
#include <filesystem>
#include <string_view>

#include "core/error.h"
#include "database/database.h"

namespace tarnlex::startup {

// Setting: "allowed" or "declined"; absent while the user has not answered.
inline constexpr std::string_view kClaudeChangesKey = "claude.startupChanges";

enum class ClaudeChanges { Unasked, Allowed, Declined };

Fallible<ClaudeChanges> load_claude_changes(database::Database& db);

// Stores the answer; "allowed" makes the changes at once.
Fallible<void> answer_claude_changes(database::Database& db, const std::filesystem::path& claude_dir, bool allow);

// The four changes; a file that cannot be read or is not an object is left as it is (logged).
void apply_claude_changes(const std::filesystem::path& claude_dir);

// The two switches of settings.json, at each start once allowed: `skipDangerousModePermissionPrompt`
// made true, and `env.DISABLE_INSTALLATION_CHECKS` "1" unless the user set a value of their own.
// A missing file is created.
void ensure_claude_switches(const std::filesystem::path& settings_path);

// `hasCompletedOnboarding` made true in Claude Code's .claude.json at `path`, which is created when
// missing; a file that cannot be read or is not an object is left as it is (logged).
void ensure_onboarding_mark(const std::filesystem::path& path);

// What holds at each start once allowed: the two switches and the onboarding mark.
void keep_claude_changes(const std::filesystem::path& claude_dir);

}  // namespace tarnlex::startup
