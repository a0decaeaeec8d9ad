#pragma once
// Following a running Claude Code to the transcript it writes now: the newest successor of a
// known transcript, and the transcript a just-started CLI is writing. Reads only.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnlex::transcripts::claude_sessions {

// The newest transcript continuing session_id (back to the chain's first, then forward, 20
// steps each way); none when that is session_id itself.
std::optional<std::string> resolve_chain_leaf(const std::filesystem::path& projects_dir, std::string_view project_path,
                                              std::string_view session_id);

// The most recently modified transcript of the project, modified at or after since_ms, not
// excluded, holding a real user or assistant line; none when that is expected_id.
std::optional<std::string> detect_active_session(const std::filesystem::path& projects_dir,
                                                 std::string_view project_path, std::string_view expected_id,
                                                 std::int64_t since_ms, const std::vector<std::string>& exclude_ids);

}  // namespace tarnlex::transcripts::claude_sessions
