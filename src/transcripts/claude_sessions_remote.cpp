/*
 * Answers questions about sessions on a remote host over the SSH pool: which exist, their titles
 * and their contents. Transcript text is fetched whole and handed to the same text readers for
 * messages or chat history. A missing connection is an error when contents are wanted, but merely
 * an empty answer for the list and the title.
 */
#include "transcripts/claude_sessions_remote.h"

#include <fmt/format.h>

#include "core/say.h"
#include "ssh/file_io.h"
#include "ssh/pool.h"
#include "transcripts/location.h"
#include "transcripts/remote_transcripts.h"
#include "transcripts/session_reading.h"

namespace tarnlex::transcripts::claude_sessions {
namespace {

// Shared first step of both content readers. The connection is tested up front so the user gets a
// clear message; the project path is then encoded into its folder name and the session id becomes
// the .jsonl file name.
Fallible<std::string> connected_transcript_text(ssh::SshConnectionPool& pool, const std::string& host_id,
                                                std::string_view project_path, std::string_view session_id) {
    if (!pool.has_connection(host_id)) return std::unexpected(core::say("remote.not_connected", "远程主机未连接"));
    return read_remote_claude_transcript(pool, host_id, encode_project_dir(project_path),
                                         fmt::format("{}.jsonl", session_id));
}

}  // namespace

Fallible<std::vector<ClaudeSession>> list_remote_sessions(ssh::SshConnectionPool& pool, const std::string& host_id) {
    std::vector<ClaudeSession> sessions;
    // An unconnected host gives an empty list, not an error, while a listing that fails on a
    // connected host is passed on by TRY.
    if (!pool.has_connection(host_id)) return sessions;
    for (auto& file : TRY(list_remote_claude_transcripts(pool, host_id))) {
        if (!file.file_name.ends_with(".jsonl")) continue;
        // The modification time is carried as decimal text, and the order is set by sort_sessions
        // once all entries are in.
        sessions.push_back({session_id_of_file_name(file.file_name), std::move(file.project_folder),
                            std::to_string(file.modified)});
    }
    sort_sessions(sessions);
    return sessions;
}

Fallible<std::optional<std::string>> remote_session_title(ssh::SshConnectionPool& pool, const std::string& host_id,
                                                          std::string_view session_id) {
    // An empty host id or a host without a connection yields success with no title, so callers
    // must tell "no title" from a failure.
    if (host_id.empty() || !pool.has_connection(host_id)) return std::optional<std::string>();
    return remote_claude_session_title(pool, host_id, session_id);
}

Fallible<std::vector<transcripts::SessionMessage>> read_remote_session_messages(ssh::SshConnectionPool& pool,
                                                                                const std::string& host_id,
                                                                                std::string_view project_path,
                                                                                std::string_view session_id) {
    // Parsed in memory: no copy of the transcript lands in a shared temporary folder.
    return messages_of_text(TRY(connected_transcript_text(pool, host_id, project_path, session_id)));
}

Fallible<std::vector<transcripts::ChatHistoryMessage>> read_remote_chat_history(ssh::SshConnectionPool& pool,
                                                                                const std::string& host_id,
                                                                                std::string_view project_path,
                                                                                std::string_view session_id) {
    return chat_history_of_text(TRY(connected_transcript_text(pool, host_id, project_path, session_id)));
}

Fallible<bool> remote_session_exists(ssh::SshConnectionPool& pool, const std::string& host_id,
                                     std::string_view project_path, std::string_view session_id) {
    // Builds the path from the remote projects root, the encoded project folder and the session's
    // file name, and asks only whether it exists; no content is transferred. The pool is passed on
    // without a connection test here.
    return ssh::remote_path_exists(
        pool, host_id,
        fmt::format("{}/{}/{}.jsonl", kRemoteProjects.text(), encode_project_dir(project_path), session_id));
}

}  // namespace tarnlex::transcripts::claude_sessions
