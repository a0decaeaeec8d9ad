#include "database/session_record.h"

#include "database/json_fields.h"

namespace tarnlex::database {

namespace {

std::optional<std::string> lenient_text(const sql::Statement& row, int column) {
    auto text = row.get_optional_text(column);
    return text ? std::move(*text) : std::nullopt;
}

// Columns where an empty text means "not set".
Result<std::optional<std::string>> none_if_empty(const sql::Statement& row, int column) {
    auto text = TRY(row.get_optional_text(column));
    if (text && text->empty()) return std::nullopt;
    return text;
}

}  // namespace

nlohmann::ordered_json to_json(const Session& s) {
    nlohmann::ordered_json out;
    out["id"] = s.id;
    out["title"] = s.title;
    out["project_path"] = json_fields::optional_json(s.project_path);
    out["is_favorite"] = s.is_favorite;
    out["is_locked"] = s.is_locked;
    out["status"] = s.status;
    out["last_message"] = json_fields::optional_json(s.last_message);
    out["claude_session_id"] = json_fields::optional_json(s.claude_session_id);
    out["color"] = json_fields::optional_json(s.color);
    out["provider_id"] = s.provider_id;
    out["cli_args"] = json_fields::optional_json(s.cli_args);
    out["has_memory"] = s.has_memory;
    out["model"] = s.model;
    out["effort"] = json_fields::optional_json(s.effort);
    out["forked_from_cli_session_id"] = json_fields::optional_json(s.forked_from_cli_session_id);
    out["workspace_id"] = s.workspace_id;
    out["created_at"] = s.created_at;
    out["updated_at"] = s.updated_at;
    out["deleted_at"] = json_fields::optional_json(s.deleted_at);
    out["binding_state"] = json_fields::optional_json(s.binding_state);
    out["title_source"] = json_fields::optional_json(s.title_source);
    return out;
}

Result<Session> session_from_json(const nlohmann::json& value) {
    const auto r = TRY(json_fields::FieldReader::of(value, "Session"));
    Session s;
    s.id = TRY(r.text("id"));
    s.title = TRY(r.text("title"));
    s.project_path = TRY(r.optional_text("project_path"));
    s.is_favorite = TRY(r.boolean("is_favorite"));
    s.is_locked = TRY(r.optional_boolean("is_locked")).value_or(false);
    s.status = TRY(r.text("status"));
    s.last_message = TRY(r.optional_text("last_message"));
    s.claude_session_id = TRY(r.optional_text("claude_session_id"));
    s.color = TRY(r.optional_text("color"));
    s.provider_id = TRY(r.text("provider_id"));
    s.cli_args = TRY(r.optional_text("cli_args"));
    s.has_memory = TRY(r.boolean("has_memory"));
    s.model = TRY(r.text("model"));
    s.effort = TRY(r.optional_text("effort"));
    s.forked_from_cli_session_id = TRY(r.optional_text("forked_from_cli_session_id"));
    s.workspace_id = TRY(r.optional_text("workspace_id")).value_or("local");
    s.created_at = TRY(r.text("created_at"));
    s.updated_at = TRY(r.text("updated_at"));
    s.deleted_at = TRY(r.optional_text("deleted_at"));
    s.binding_state = TRY(r.optional_text("binding_state"));
    s.title_source = TRY(r.optional_text("title_source"));
    return s;
}

Result<Session> session_from_json_text(std::string_view text) {
    const auto value = TRY(json_fields::parse_strict(text));
    return session_from_json(value);
}

Result<Session> session_from_row(const sql::Statement& row) {
    Session s;
    s.id = TRY(row.get_text(0));
    s.title = TRY(row.get_text(1));
    s.project_path = TRY(row.get_optional_text(2));
    s.is_favorite = TRY(row.get_bool(3));
    s.status = TRY(row.get_text(4));
    s.last_message = TRY(row.get_optional_text(5));
    s.claude_session_id = TRY(row.get_optional_text(6));
    s.color = TRY(none_if_empty(row, 7));
    s.provider_id = TRY(row.get_text(8));
    s.cli_args = TRY(none_if_empty(row, 9));
    s.has_memory = row.get_bool(10).value_or(false);
    s.created_at = TRY(row.get_text(11));
    s.updated_at = TRY(row.get_text(12));
    s.deleted_at = TRY(row.get_optional_text(13));
    s.model = TRY(row.get_text(14));
    s.effort = TRY(none_if_empty(row, 15));
    s.forked_from_cli_session_id = lenient_text(row, 16);
    if (s.forked_from_cli_session_id && s.forked_from_cli_session_id->empty()) s.forked_from_cli_session_id.reset();
    auto workspace = row.get_optional_text(17);
    s.workspace_id = (workspace && *workspace && !(*workspace)->empty()) ? **workspace : std::string("local");
    s.binding_state = lenient_text(row, 18);
    s.title_source = lenient_text(row, 19);
    s.is_locked = row.get_bool(20).value_or(false);
    return s;
}

}  // namespace tarnlex::database
