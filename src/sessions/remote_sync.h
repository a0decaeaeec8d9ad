#pragma once
// Claude Code transcripts on a host that the session list does not know yet become rows of the
// host's workspace: one listing, then the first 32 KiB of each new transcript for its folder and
// title. Transcripts already bound in the workspace, trashed rows included, are never imported
// again; syncs of one host run one at a time.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "database/database.h"
#include "ssh/pool.h"

namespace tarnlex::sessions {

// The number of rows added; 0 for a host that is not connected.
Result<std::uint32_t> sync_remote_sessions(database::Database& db, ssh::SshConnectionPool& pool,
                                           const std::string& host_id);

struct TranscriptHead {
    std::optional<std::string> cwd;  // none: the transcript is not imported
    std::string title;               // "新会话" when nothing gave one
};
// The folder and title from a transcript's first lines: a summary (60 characters) or the first
// user text (40 characters), the first non-empty "cwd".
TranscriptHead read_transcript_head(std::string_view head);

}  // namespace tarnlex::sessions
