#pragma once
// Repairs of a local Claude Code transcript in place: moving the resume pointer to the newest
// message (an appended "last-prompt" line) and removing thinking blocks (a complete new file
// renamed over the old one, with a backup). Lines the CLI appends meanwhile are never lost.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnlex::transcripts::claude_sessions {

// Appends a resume line pointing at the newest message when the transcript branches and its
// pointer is off the live branches; the uuid written, or none when nothing was written.
Fallible<std::optional<std::string>> realign_session_leaf(const std::filesystem::path& transcript,
                                                          std::string_view claude_session_id);

// Removes thinking and redacted_thinking blocks from assistant lines; the count removed (0:
// file untouched). Keeps "<file>.thinking-backup" and writes through "<file>.tmp". Lines the
// CLI appends while this runs are carried over unchanged; a file rewritten by someone else
// meanwhile is left alone and reported.
// `before_check` runs after the new content is written and before the transcript is looked at
// again (tests append there as the CLI would).
Fallible<std::uint32_t> clean_thinking_blocks(const std::filesystem::path& transcript,
                                              std::string_view claude_session_id,
                                              const std::function<void()>& before_check = {});

}  // namespace tarnlex::transcripts::claude_sessions
