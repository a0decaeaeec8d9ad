#pragma once
// The Session record: one row of `sessions` in memory, its JSON form both ways and its row
// mapping. The session store owns the behaviour; this file only fixes the shape. SessionView is
// the same row with its texts viewed in place, for answers written straight from the rows.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "database/sqlite.h"

namespace tarnlex::database {

template <class Text>
struct SessionRecord {
    Text id;
    Text title;
    std::optional<Text> project_path;
    bool is_favorite = false;
    bool is_locked = false;
    Text status;
    std::optional<Text> last_message;
    std::optional<Text> claude_session_id;
    std::optional<Text> color;
    Text provider_id;
    std::optional<Text> cli_args;
    bool has_memory = false;
    Text model;
    std::optional<Text> effort;
    std::optional<Text> forked_from_cli_session_id;
    Text workspace_id = "local";
    Text created_at;
    Text updated_at;
    std::optional<Text> deleted_at;
    std::optional<Text> binding_state;
    std::optional<Text> title_source;
};
using Session = SessionRecord<std::string>;
// Valid while the statement it was read from stays on its row.
using SessionView = SessionRecord<std::string_view>;

// The column list the session store selects; session_from_row maps it by position.
inline constexpr std::string_view kSessionColumns =
    "id, title, project_path, is_favorite, status, last_message, claude_session_id, color, provider_id, "
    "cli_args, has_memory, created_at, updated_at, deleted_at, COALESCE(model, '') as model, effort, "
    "forked_from_cli_session_id, COALESCE(workspace_id, 'local') as workspace_id, binding_state, "
    "title_source, COALESCE(is_locked, 0) as is_locked";

// All 21 keys, in field order; absent optionals as null.
nlohmann::ordered_json to_json(const Session& session);
// The text dump_json(to_json(session)) gives, appended to out without a document in between.
// Every text must be valid UTF-8 (the document's writer refuses any other).
template <class Text>
void append_json(std::string& out, const SessionRecord<Text>& session);
// Exact keys; unknown keys ignored; required fields and types checked.
Result<Session> session_from_json(const nlohmann::json& value);
// Parses text first, so that a key given twice is refused too.
Result<Session> session_from_json_text(std::string_view text);
// The columns of kSessionColumns by position, with the store's rules for each.
Result<Session> session_from_row(const sql::Statement& row);
Result<SessionView> session_view_from_row(const sql::Statement& row);

}  // namespace tarnlex::database
