#pragma once
// Marking a project as trusted and onboarded in Claude Code's .claude.json, so a Claude Code
// the application starts does not stop at the trust question. Changes only the two flags of
// the project's entries; a file that does not parse is never replaced.
#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace tarnlex::transcripts::claude_sessions {

// Sets projects.<path>.hasTrustDialogAccepted and .hasCompletedProjectOnboarding to true (also
// under the "/" spelling of a path with "\"), writing only when something changed. Another
// writer's change between our read and our replace is detected and the update redone on it.
Fallible<void> ensure_project_trusted_in(const std::filesystem::path& claude_json, std::string_view project_path);
// The same for .claude.json of this instance.
Fallible<void> ensure_project_trusted(std::string_view project_path);

}  // namespace tarnlex::transcripts::claude_sessions
