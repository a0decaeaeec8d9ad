#pragma once
// The Session record: one row of `sessions` in memory, its JSON form both ways and its row
// mapping. The session store owns the behaviour; this file only fixes the shape.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "database/sqlite.h"

namespace tarnlex::database {

struct Session {
    std::string id;
    std::string title;
    std::optional<std::string> project_path;
    bool is_favorite = false;
    bool is_locked = false;
    std::string status;
    std::optional<std::string> last_message;
    std::optional<std::string> claude_session_id;
    std::optional<std::string> color;
    std::string provider_id;
    std::optional<std::string> cli_args;
    bool has_memory = false;
    std::string model;
    std::optional<std::string> effort;
    std::optional<std::string> forked_from_cli_session_id;
    std::string workspace_id = "local";
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> deleted_at;
    std::optional<std::string> binding_state;
    std::optional<std::string> title_source;
};

// The column list the session store selects; session_from_row maps it by position.
inline constexpr std::string_view kSessionColumns =
    "id, title, project_path, is_favorite, status, last_message, claude_session_id, color, provider_id, "
    "cli_args, has_memory, created_at, updated_at, deleted_at, COALESCE(model, '') as model, effort, "
    "forked_from_cli_session_id, COALESCE(workspace_id, 'local') as workspace_id, binding_state, "
    "title_source, COALESCE(is_locked, 0) as is_locked";

// All 21 keys, in field order; absent optionals as null.
nlohmann::ordered_json to_json(const Session& session);
// Exact keys; unknown keys ignored; required fields and types checked.
Result<Session> session_from_json(const nlohmann::json& value);
// Parses text first, so that a key given twice is refused too.
Result<Session> session_from_json_text(std::string_view text);
Result<Session> session_from_row(const sql::Statement& row);

}  // namespace tarnlex::database
