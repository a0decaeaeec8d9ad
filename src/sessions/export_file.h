#pragma once
// The session export file: one session, or every live session of a folder, with its whole
// Claude Code transcript as JSON, and the import that turns such files into new sessions with
// new ids. Imported transcripts are written where Claude Code keeps that project's transcripts,
// as new files that never replace one already there.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "database/database.h"
#include "database/session_record.h"

namespace tarnlex::sessions {

// The Claude configuration folder, asked only when a transcript is read or written.
using ClaudeDirFn = std::function<Fallible<std::filesystem::path>()>;

// A session as its export carries it: what an import needs to make it again.
struct ExportedSession {
    std::string title;
    std::optional<std::string> project_path;
    std::string provider_id;
    std::optional<std::string> cli_args;
    std::optional<std::string> color;
    bool is_favorite = false;
    std::string created_at;
    std::string updated_at;
};

struct SessionExportStats {
    std::uint64_t message_count = 0;
    std::uint64_t human_count = 0;
    std::uint64_t assistant_count = 0;
};

// {session, messages, stats} of one session. Transcript lines are JSON values whose objects
// keep their members in ascending key order. None without project path or transcript id.
struct SingleSessionExport {
    ExportedSession session;
    std::vector<nlohmann::json> messages;
    SessionExportStats stats;
};
Result<SingleSessionExport> read_export_messages(const database::Session& session, const ClaudeDirFn& claude_dir);

// export_session_json: answers the path written.
Result<std::string> export_session_json(database::Database& db, const ClaudeDirFn& claude_dir,
                                        const std::string& session_id, const std::string& save_path);
// What a folder export wrote: the folder's sessions, those written, those without a transcript.
struct FolderExport {
    std::uint64_t total = 0;
    std::uint64_t exported = 0;
    std::uint64_t skipped = 0;
    std::string output_path;
};
nlohmann::ordered_json to_json(const FolderExport& result);
Result<FolderExport> export_folder_sessions_json(database::Database& db, const ClaudeDirFn& claude_dir,
                                                 const std::string& project_path, const std::string& save_path);
// What an import did, counted per entry; errors that only one entry has are in `errors`.
struct SessionsImport {
    std::uint64_t total = 0, success = 0, failed = 0;
    std::vector<std::string> errors;
    std::vector<std::string> imported_ids;
};
nlohmann::ordered_json to_json(const SessionsImport& result);
// An unreadable or unparsable file rejects the call (sessions of earlier files stay).
Result<SessionsImport> import_sessions(database::Database& db, const ClaudeDirFn& claude_dir,
                                       const std::vector<std::string>& file_paths,
                                       const std::optional<std::string>& target_project_path);

}  // namespace tarnlex::sessions
