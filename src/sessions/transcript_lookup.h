#pragma once
// Finding a session's transcript file by the tool's session id alone, for the memory features:
// Claude Code's project folders, the Codex rollout tree and Gemini's tmp folder.
#include <filesystem>
#include <optional>
#include <string>

namespace tarnlex::sessions {

// "<subfolder>/<id>.jsonl" for the first direct subfolder of `folder` that holds it; none for a
// missing or unreadable folder, or an id that could name anything but one file.
std::optional<std::filesystem::path> find_file_in_tree(const std::filesystem::path& folder, const std::string& session_id);

// By provider: "codex" searches <Codex home>/sessions for a "*<id>*.jsonl", "gemini"
// <Gemini home>/tmp for a "*<id>*.json" (depth first, in listing order); any other id looks in
// <claude_config_dir>/projects with find_file_in_tree.
std::optional<std::filesystem::path> resolve_session_jsonl_path(const std::string& provider_id,
                                                                const std::filesystem::path& claude_config_dir,
                                                                const std::string& session_id);

}  // namespace tarnlex::sessions
