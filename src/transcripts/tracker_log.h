#pragma once
// Reading the Claude session tracker log (.tarnlex-claude-sessions.jsonl): which transcript an
// application session is on now. The SessionStart hook and the chat binding append to it;
// readers take the whole text and skip what does not parse.
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::transcripts::claude_session_tracker {

// Trimmed, "\" → "/", trailing "/" removed, lower-cased: two paths match when keys are equal.
std::string normalize_path_key(std::string_view path);

struct HookRecord {
    std::int64_t ts = 0;
    std::string session_id;
};

struct HookQuery {
    std::string_view app_session_id;
    const std::vector<std::string>* excluded = nullptr;
    std::optional<std::string_view> project_path;
    const std::vector<std::string>* allowed_sources = nullptr;  // null: any source
    std::int64_t min_ts = std::numeric_limits<std::int64_t>::min();
};

// The newest matching record (greatest ts, the first of equal ones) whose transcript, when it
// names one, is a non-empty regular file.
std::optional<HookRecord> read_hook_records(std::string_view log_text, const HookQuery& query);
// The greatest ts of the records of a tool session id, 0 when there is none.
std::int64_t last_position_of(std::string_view log_text, std::string_view session_id);

// get_latest_claude_session_id: the tool session the application session is on now, or none.
// Fails only when the Claude folder cannot be determined or an existing log cannot be read.
Fallible<std::optional<std::string>> latest_claude_session_id(database::Database* db,
                                                              const std::filesystem::path& claude_dir,
                                                              std::string_view app_session_id,
                                                              const std::vector<std::string>& exclude,
                                                              std::optional<std::string_view> workspace_id,
                                                              std::optional<std::string_view> project_path);

// record_claude_chat_session_binding: appends a "chat" record unless the application session's
// newest record already names that tool session.
Fallible<void> record_chat_binding(const std::filesystem::path& claude_dir, std::string_view app_session_id,
                                   std::string_view claude_session_id, std::string_view project_path,
                                   std::int64_t now_ms);

}  // namespace tarnlex::transcripts::claude_session_tracker
