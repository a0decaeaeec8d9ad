#pragma once
// A project's instruction file (CLAUDE.md, or another name in the project folder) as the editor
// reads and writes it.
#include <optional>
#include <string>

#include "core/error.h"

namespace tarnlex::claude_settings {

// <project>/<filename or "CLAUDE.md">; a missing file reads as "".
Fallible<std::string> read_claude_md(const std::string& project_path, const std::optional<std::string>& filename);
// Replaces the file through a temporary file and a rename, keeping its mode, so a failed write
// leaves the old content whole; the project folder must exist.
Fallible<void> write_claude_md(const std::string& project_path, const std::string& content,
                               const std::optional<std::string>& filename);

}  // namespace tarnlex::claude_settings
