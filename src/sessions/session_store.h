#pragma once
// Session rows, trash, export and import, checkpoints, memories, and the sync of a host's Claude
// transcripts.
// Its files in detail: docs/ARCHITECTURE.md, "Areas in detail".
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
// What a new row says of its session: running here now (an agent terminal), or recorded from
// elsewhere (an import, a host's transcript), which no terminal runs and the dashboard counts as
// not active.
enum class NewSession { Running, Recorded };
// The insert with its defaults; `input.id` and `input.title` must be set.
Result<void> insert_session(database::Database& db, const CreateSessionInput& input, NewSession state);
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
