#pragma once
// The /clear chain of one application session: every /clear makes Claude Code start a new
// transcript (and may delete the old one), so a conversation is the list of transcripts from
// its root to its newest successor. Resolving it archives each transcript it reads and moves
// the session row to the newest one.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "transcripts/messages.h"
#include "transcripts/scanned_transcript.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::transcripts::claude_sessions {

// A transcript considered as a predecessor or successor: its id (file stem), path and time.
struct ClearCandidate {
    std::string stem;
    std::filesystem::path path;
    std::int64_t time_ns = 0;
};

// How one resolution reads transcripts: each file of the chain once (a 20 MB transcript is not
// read three times), and the displayed messages of each transcript it resolves archived at once
// or, deferred, listed for the caller to archive after it has answered.
class ChainReading {
public:
    explicit ChainReading(bool defer_archive = false) : defer_archive_(defer_archive) {}
    // The scanned file, none when it cannot be read. Kept for the rest of the resolution.
    std::shared_ptr<const ScannedTranscript> read(const std::filesystem::path& path);
    // Archives (or lists) the messages of a transcript that was read; none is nothing to archive.
    void archive(database::Database& db, std::string_view session_id, std::string_view project_path,
                 const std::shared_ptr<const ScannedTranscript>& transcript);
    struct Pending {
        std::string session_id, project_path;
        std::shared_ptr<const ScannedTranscript> transcript;
    };
    // What a deferred reading left to archive.
    std::vector<Pending> take_pending() { return std::move(pending_); }

private:
    bool defer_archive_;
    std::vector<std::pair<std::filesystem::path, std::shared_ptr<const ScannedTranscript>>> kept_;
    std::vector<Pending> pending_;
};
// Archives what a deferred reading listed.
void archive_pending(database::Database& db, const std::vector<ChainReading::Pending>& pending);

// Walks back from session_id while its transcript opens with /clear, at most 20 steps, to the
// transcript whose last message ended just before (−5 s … 120 s); the id reached.
std::string find_clear_root(const std::filesystem::path& projects_dir, std::string_view project_path,
                            const std::filesystem::path& chain_folder, std::string_view session_id);
std::string find_clear_root(const std::filesystem::path& projects_dir, std::string_view project_path,
                            const std::filesystem::path& chain_folder, std::string_view session_id,
                            ChainReading& reading);

// The transcript of the folder that continued current_id after /clear: a /clear marker in its
// first five lines and its first time −5 s … 120 s after the current last message.
std::optional<ClearCandidate> find_clear_successor(const std::filesystem::path& chain_folder,
                                                   std::string_view current_id,
                                                   const std::vector<SessionMessage>& current_messages);

// Root first, newest last (at most 22 ids). Archives every transcript it parses and points
// the first live session bound to session_id at the newest id. Fails only when the projects
// folder cannot be listed.
Fallible<std::vector<std::string>> resolve_session_chain(database::Database& db,
                                                         const std::filesystem::path& projects_dir,
                                                         std::string_view project_path, std::string_view session_id);
Fallible<std::vector<std::string>> resolve_session_chain(database::Database& db,
                                                         const std::filesystem::path& projects_dir,
                                                         std::string_view project_path, std::string_view session_id,
                                                         ChainReading& reading);

// The newest transcript of the chain that still exists.
Fallible<std::filesystem::path> locate_chain_transcript(database::Database& db,
                                                        const std::filesystem::path& projects_dir,
                                                        std::string_view project_path, std::string_view session_id);

// The messages of a whole chain: each transcript's file, or its archived copy when the file
// is gone or yields nothing, with a separator before every later transcript.
struct ChainMessages {
    std::vector<SessionMessage> messages;
    std::string source_note;  // "合并 {n} 个会话（JSONL 原始文件）" / "（含 SQLite 归档 {m} 条）"
};
Fallible<ChainMessages> collect_chain_messages(database::Database& db, const std::vector<std::string>& chain,
                                               const std::filesystem::path& projects_dir,
                                               std::string_view project_path);
// "── /clear 分界线（会话 {n} ） ──" for the transcript at 1-based chain position n.
std::string chain_separator_text(std::size_t position);

// Whether a row changed.
Fallible<bool> set_claude_session_id(database::Database& db, std::string_view id, std::string_view claude_session_id);

}  // namespace tarnlex::transcripts::claude_sessions
