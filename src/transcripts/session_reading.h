#pragma once
// Reading one application session's Claude conversation for the chat views: the whole /clear
// chain, file by file, the archive standing in for vanished files, separators between the
// transcripts. Also the text form used for a transcript fetched from a remote host.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "transcripts/clear_chain.h"
#include "transcripts/messages.h"
#include "transcripts/open_transcripts.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::transcripts::claude_sessions {

// read_session_messages, local: the plain messages of the chain (fails when all are empty).
Fallible<std::vector<SessionMessage>> read_session_messages_local(database::Database& db,
                                                                  const std::filesystem::path& projects_dir,
                                                                  std::string_view project_path,
                                                                  std::string_view claude_session_id);

// read_chat_history_blocks, local: the structured messages of the chain (may be empty).
Fallible<std::vector<ChatHistoryMessage>> read_chat_history_local(database::Database& db,
                                                                  const std::filesystem::path& projects_dir,
                                                                  std::string_view project_path,
                                                                  std::string_view claude_session_id);

// open_chat_history, local: the messages read_chat_history_local gives, with the transcript
// files kept as the places of their lines, and the chain's archiving left for after the answer.
struct ChatOpening {
    TranscriptBody body;
    std::vector<ChainReading::Pending> to_archive;
};
Fallible<ChatOpening> open_chat_history_local(database::Database& db, const std::filesystem::path& projects_dir,
                                              std::string_view project_path, std::string_view claude_session_id);

// A whole transcript held as text (a remote copy): parsed in memory, never through a shared
// temporary file. Fails like a file read when the text is not UTF-8.
Fallible<std::vector<SessionMessage>> messages_of_text(std::string_view text);
Fallible<std::vector<ChatHistoryMessage>> chat_history_of_text(std::string_view text);

}  // namespace tarnlex::transcripts::claude_sessions
