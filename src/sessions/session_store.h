#pragma once
// Area `src/sessions/` in full (docs/ARCHITECTURE.md has one line per area): The session store
// (namespace `tarnlex::sessions`): the `sessions` rows with their create defaults, the dynamic
// update and its `updated_at` rule, soft delete and favourite (`session_store.h`); locks, model,
// touch, the one-time transcript binding, titles from the tool, the trash, per-tool listing and
// recent project folders (`session_edits.h`); permanent deletion and emptying the trash, a remote
// Claude Code session's transcript removed on its host first through an injected remover (the SSH
// pool in the commands), local transcripts never touched (`permanent_delete.h`); the session
// export file (one session or a folder, transcript lines with sorted keys) and its import as new
// rows whose transcripts are new files in the project's Claude folder, never replacing one
// (`export_file.h`); discovery of the tools' own sessions on this machine classified against the
// workspace's rows, and their import (`external_sessions.h`); the sync of a host's Claude Code
// transcripts into rows of its workspace, one sync per host at a time (`remote_sync.h`); the cross-instance reference
// "tarnlex-session://v1/…" (`session_ref.h`); the active-session slot (`active_session.h`);
// `detect_claude` (`detect_claude.h`); checkpoints with random ids whose full id names the
// snapshot under `<data dir>/checkpoints/<provider>/`, restored through a temporary file after a
// `.jsonl.bak` backup (`checkpoints.h`); project memories (`memories.h`), the prompt block and the
// prompt file in the per-user temporary folder (`memory_prompt.h`), the automatic summary
// (`auto_summary.h`), transcript lookup by tool (`transcript_lookup.h`) and AI memory generation
// (`ai_memory.h`: the agent run by argument vector in its read-only mode on an exclusive 0600
// copy, output read line by line with a deadline, the copy always removed). Ids that name files
// pass `safe_id.h` (`[A-Za-z0-9_-]`, not empty). Limits in `limits.h`; commands in
// `src/commands/{sessions,memories,checkpoints}.cpp`.
//
// The rows of `sessions`: create with its defaults, read one, count, the dynamic update,
// soft delete and the favourite mark. Every statement runs on the main connection under its lock.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "database/database.h"
#include "database/session_record.h"

namespace tarnlex::sessions {

using database::Session;

// What the front-end (and the phone server) send to create a session; every field optional.
struct CreateSessionInput {
    std::optional<std::string> id;
    std::optional<std::string> title;
    std::optional<std::string> project_path;
    std::optional<std::string> claude_session_id;
    std::optional<std::string> provider_id;
    std::optional<std::string> cli_args;
    std::optional<bool> has_memory;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::optional<std::string> forked_from_cli_session_id;
    std::optional<std::string> workspace_id;
};

// The six fields an update may change; an absent one is left as it is.
struct UpdateSessionInput {
    std::optional<std::string> title;
    std::optional<std::string> status;
    std::optional<std::string> last_message;
    std::optional<std::string> project_path;
    std::optional<std::string> color;
    std::optional<std::string> effort;
};

// Objects with snake_case keys (null = absent, unknown keys ignored) or arrays of the values in
// field order; errors are AppError::json with the decoder's wording.
Result<CreateSessionInput> create_session_input_from_json(const nlohmann::json& value);
Result<UpdateSessionInput> update_session_input_from_json(const nlohmann::json& value);

inline constexpr std::string_view kDefaultTitle = "新会话";

Result<std::int64_t> count_live_sessions(database::Database& db);
// Trashed rows are found too.
Result<std::optional<Session>> get_session(database::Database& db, const std::string& id);
// The insert with its defaults; `input.id` and `input.title` must be set.
Result<void> insert_session(database::Database& db, const CreateSessionInput& input);
// Trimmed id (refused when any row has it), else a new UUID; answers the row read back.
Result<Session> create_session_row(database::Database& db, const CreateSessionInput& input);
// The statement update_session_dynamic runs for these fields (for tests and logs).
std::string update_statement(const UpdateSessionInput& input);
// True when a row changed. An input without fields is refused before SQLite.
Result<bool> update_session_dynamic(database::Database& db, const std::string& id, const UpdateSessionInput& input);
// NotFound "会话 '{id}' 不存在" when no row changed.
Result<void> update_session_fields(database::Database& db, const std::string& id, const UpdateSessionInput& input);
// NotFound when no live row has the id (a second soft delete included).
Result<void> soft_delete_session(database::Database& db, const std::string& id);
// The new favourite mark; NotFound when no row has the id.
Result<bool> toggle_favorite_row(database::Database& db, const std::string& id);

// NotFound "会话 '{id}' 不存在".
AppError session_not_found(const std::string& id);

}  // namespace tarnlex::sessions
