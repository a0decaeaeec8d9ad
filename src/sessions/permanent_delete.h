#pragma once
// Removing session rows for good: one session, or the whole trash. A Claude Code session of a
// remote workspace takes its transcript on the host with it; local transcripts are never touched.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "database/database.h"
#include "database/session_record.h"

namespace tarnlex::sessions {

// The remote side as the deletion needs it (the SSH pool in the application, a fake in tests).
struct RemoteTranscriptRemover {
    std::function<bool(const std::string& host_id)> connected;
    std::function<Fallible<void>(const std::string& host_id, std::string_view claude_session_id)> remove;
};

// The host id when the row is a remote Claude Code session bound to a transcript.
std::optional<std::string> remote_transcript_host(const database::Session& session);

// "DELETE FROM sessions WHERE id = ?1"; true when a row went.
Result<bool> delete_session_row(database::Database& db, const std::string& id);

// A remote step fails with its plain text (Custom), a database step with its own error. False when
// no row had the id.
Result<bool> permanently_delete_session(database::Database& db, const RemoteTranscriptRemover& remote,
                                        const std::string& id);

// Every trashed row, newest deletion first, one statement at a time; a remote session whose
// host is away or whose transcript could not be removed stays in the trash. Stops at the first
// database failure, keeping what was deleted before it.
Result<std::uint64_t> empty_trash(database::Database& db, const RemoteTranscriptRemover& remote);

}  // namespace tarnlex::sessions
