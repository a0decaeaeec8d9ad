#pragma once
// Reading one application session's Claude conversation for the chat views: the whole /clear
// chain, file by file, the archive standing in for vanished files, separators between the
// transcripts. Also the text form used for a transcript fetched from a remote host.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "transcripts/messages.h"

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

// A whole transcript held as text (a remote copy): parsed in memory, never through a shared
// temporary file. Fails like a file read when the text is not UTF-8.
Fallible<std::vector<SessionMessage>> messages_of_text(std::string_view text);
Fallible<std::vector<ChatHistoryMessage>> chat_history_of_text(std::string_view text);

// "$HOME/.claude/projects/<folder>/<id>.jsonl" relative to the remote home, or "非法的项目/文件名"
// when a name could leave that folder.
Fallible<std::string> remote_transcript_relative_path(std::string_view project_path, std::string_view claude_session_id);

}  // namespace tarnlex::transcripts::claude_sessions
