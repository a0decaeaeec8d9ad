#pragma once
// Claude Code's transcripts read and written exactly, the tracker log, and the probes of a host's.
// Its files in detail: docs/ARCHITECTURE.md, "Areas in detail".
//
// Where Claude Code keeps its files: the configuration folder, .claude.json, the per-project
// transcript folders under "projects" and one transcript in them. Reads only.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnlex::transcripts::claude_sessions {

// workspace::claude_config_dir when it exists, else "未找到 {path} 目录，请确认已安装 Claude Code CLI".
Fallible<std::filesystem::path> existing_claude_dir();

// Every character other than an ASCII letter or digit becomes one "-".
std::string encode_project_dir(std::string_view project_path);

// A session id names a file; one holding a path separator or NUL would name another, so it
// is treated as naming no transcript at all.
bool is_safe_session_id(std::string_view session_id);

// "<id>.jsonl" in the project's folder, else in the first folder holding it; none when the
// projects folder is missing or no folder holds it; the system's text when it cannot be listed.
Fallible<std::optional<std::filesystem::path>> find_session_jsonl(const std::filesystem::path& projects_dir,
                                                                  std::string_view project_path,
                                                                  std::string_view session_id);

// The folder named after the project, else the only folder whose name contains it or is
// contained in it; none when ambiguous (logged) or unlistable.
std::optional<std::filesystem::path> find_project_dir(const std::filesystem::path& projects_dir,
                                                      std::string_view project_path);

}  // namespace tarnlex::transcripts::claude_sessions
