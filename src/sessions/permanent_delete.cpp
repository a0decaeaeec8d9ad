/*
 * Deletes session rows, removing the remote transcript first where one exists. The row holds the
 * host and transcript ids, so a failed remote step must leave it in place for another attempt. No
 * database lock is taken here around the remote calls.
 */
#include "sessions/permanent_delete.h"

#include "core/agent_tools.h"
#include "core/say.h"
#include "sessions/session_edits.h"
#include "sessions/session_store.h"
#include "workspace/remote_path.h"

namespace tarnlex::sessions {

std::optional<std::string> remote_transcript_host(const database::Session& session) {
    if (session.provider_id != core::kClaudeCode || !session.claude_session_id) return std::nullopt;
    return workspace::remote_host_id(session.workspace_id);
}

Result<bool> delete_session_row(database::Database& db, const std::string& id) {
    auto guard = TRY(database::lock_conn(db.main()));
    return TRY(guard->execute("DELETE FROM sessions WHERE id = ?1", id)) != 0;
}

Result<bool> permanently_delete_session(database::Database& db, const RemoteTranscriptRemover& remote,
                                        const std::string& id) {
    auto row = TRY(get_session(db, id));
    // A missing row skips the remote step, and the delete below then answers false.
    if (row) {
        if (auto host = remote_transcript_host(*row)) {
            if (!remote.connected(*host))
                return std::unexpected(AppError::custom(core::say(
                    "sessions.delete_needs_host", "远程主机未连接，无法彻底删除（需同步删除远端会话历史）；请先连接主机后再删除")));
            TRY(core::as_result(remote.remove(*host, *row->claude_session_id)));
        }
    }
    return delete_session_row(db, id);
}

Result<std::uint64_t> empty_trash(database::Database& db, const RemoteTranscriptRemover& remote) {
    std::uint64_t deleted = 0;
    for (const auto& session : TRY(list_trashed_sessions(db))) {
        if (auto host = remote_transcript_host(session)) {
            // `remove` is called only on a connected host. Unlike the single deletion, a failure
            // here skips this session and goes on with the rest.
            if (!remote.connected(*host) || !remote.remove(*host, *session.claude_session_id)) continue;
        }
        // Counts only rows that were really deleted, not one that vanished after the listing.
        if (TRY(delete_session_row(db, session.id))) ++deleted;
    }
    return deleted;
}

}  // namespace tarnlex::sessions
