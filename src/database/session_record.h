#pragma once
// The Session record: one row of `sessions` in memory, its JSON form both ways and its row
// mapping. The session store owns the behaviour; this file only fixes the shape. SessionView is
// the same row with its texts viewed in place, for answers written straight from the rows.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "database/row_fields.h"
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

// The row and the JSON form, both in the wire's key order. A NULL model reads as empty; the
// optional texts whose empty value means "not set" read it as null (the colour and the CLI
// arguments are answered as the row holds them, an empty text as empty); the columns later versions
// added are read leniently, as rows written before them hold anything there. In JSON the lock
// flag and the workspace may be absent or null (not locked, "local").
template <class Text>
constexpr auto fields_of(const SessionRecord<Text>*) {
    using S = SessionRecord<Text>;
    using sql::column;
    return std::tuple{column("id", &S::id), column("title", &S::title), column("project_path", &S::project_path),
                      column("is_favorite", &S::is_favorite),
                      column("is_locked", &S::is_locked).lenient().absent_keeps(),
                      column("status", &S::status), column("last_message", &S::last_message),
                      column("claude_session_id", &S::claude_session_id), column("color", &S::color),
                      column("provider_id", &S::provider_id), column("cli_args", &S::cli_args),
                      column("has_memory", &S::has_memory).lenient(), column("model", &S::model).null_keeps(),
                      column("effort", &S::effort).empty_is_null(),
                      column("forked_from_cli_session_id", &S::forked_from_cli_session_id).lenient().empty_is_null(),
                      column("workspace_id", &S::workspace_id).lenient().empty_is_null().absent_keeps(),
                      column("created_at", &S::created_at), column("updated_at", &S::updated_at),
                      column("deleted_at", &S::deleted_at), column("binding_state", &S::binding_state).lenient(),
                      column("title_source", &S::title_source).lenient()};
}

constexpr std::string_view record_name(const Session*) { return "Session"; }

// The column list the session store selects; session_from_row reads it by position.
inline const std::string& kSessionColumns = sql::column_list<Session>();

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
// The columns of kSessionColumns by position.
Result<Session> session_from_row(const sql::Statement& row);
Result<SessionView> session_view_from_row(const sql::Statement& row);

}  // namespace tarnlex::database
