#pragma once
// The copy of every resolved transcript's displayed messages in `message_archive`, so a
// conversation stays readable after Claude Code deletes or rewrites its file. It mirrors the
// latest non-empty reading; an empty or failed reading never erases it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "transcripts/messages.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::transcripts::claude_sessions {

struct ArchivedMessage {
    std::int64_t message_index = 0;
    std::string role;
    std::string content;
    std::optional<std::string> timestamp;
    std::string content_hash;
};

// 16 hex digits of SipHash-1-3 (keys 0) over role, 0xFF, content, 0xFF; the time stamp is left out.
std::string content_hash(std::string_view role, std::string_view content);

// Upserts the messages by position and drops rows past the new length, in one transaction.
// Failures are logged ("消息归档失败（不影响正常使用）: ...") and never reach the caller.
void archive_messages(database::Database& db, std::string_view session_id, std::string_view project_path,
                      const std::vector<SessionMessage>& messages);

// The archived rows of a Claude session by message_index; the database error's text otherwise.
Fallible<std::vector<ArchivedMessage>> load_archived_messages(database::Database& db, std::string_view session_id);

// How many messages of a Claude session the archive holds (read connection).
Fallible<std::uint32_t> count_archived_messages(database::Database& db, std::string_view session_id);

// The archive as displayed messages (no parts); an error counts as none.
std::vector<SessionMessage> archived_as_messages(database::Database& db, std::string_view session_id);

}  // namespace tarnlex::transcripts::claude_sessions
