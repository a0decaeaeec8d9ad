#include "database/session_record.h"

#include "core/json_utils.h"
#include "database/json_fields.h"

namespace tarnlex::database {

namespace {

template <class Text>
std::optional<Text> owned(std::optional<std::string_view> text) {
    return text ? std::optional<Text>(Text(*text)) : std::nullopt;
}

// A column whose unreadable value counts as not set.
template <class Text>
std::optional<Text> lenient_text(const sql::Statement& row, int column) {
    auto text = row.get_optional_text_view(column);
    return text ? owned<Text>(*text) : std::nullopt;
}

// Columns where an empty text means "not set".
template <class Text>
Result<std::optional<Text>> none_if_empty(const sql::Statement& row, int column) {
    auto text = TRY(row.get_optional_text_view(column));
    if (text && text->empty()) return std::nullopt;
    return owned<Text>(text);
}

template <class Text>
Result<SessionRecord<Text>> record_from_row(const sql::Statement& row) {
    auto text = [&row](int column) -> Result<Text> { return Text(TRY(row.get_text_view(column))); };
    auto optional_text = [&row](int column) -> Result<std::optional<Text>> { return owned<Text>(TRY(row.get_optional_text_view(column))); };
    SessionRecord<Text> s;
    s.id = TRY(text(0));
    s.title = TRY(text(1));
    s.project_path = TRY(optional_text(2));
    s.is_favorite = TRY(row.get_bool(3));
    s.status = TRY(text(4));
    s.last_message = TRY(optional_text(5));
    s.claude_session_id = TRY(optional_text(6));
    s.color = TRY(none_if_empty<Text>(row, 7));
    s.provider_id = TRY(text(8));
    s.cli_args = TRY(none_if_empty<Text>(row, 9));
    s.has_memory = row.get_bool(10).value_or(false);
    s.created_at = TRY(text(11));
    s.updated_at = TRY(text(12));
    s.deleted_at = TRY(optional_text(13));
    s.model = TRY(text(14));
    s.effort = TRY(none_if_empty<Text>(row, 15));
    s.forked_from_cli_session_id = lenient_text<Text>(row, 16);
    if (s.forked_from_cli_session_id && s.forked_from_cli_session_id->empty()) s.forked_from_cli_session_id.reset();
    auto workspace = row.get_optional_text_view(17);
    if (workspace && *workspace && !(*workspace)->empty()) s.workspace_id = Text(**workspace);
    s.binding_state = lenient_text<Text>(row, 18);
    s.title_source = lenient_text<Text>(row, 19);
    s.is_locked = row.get_bool(20).value_or(false);
    return s;
}

// One member after another of an object written by hand.
class ObjectText {
public:
    explicit ObjectText(std::string& out) : out_(out) { out_ += '{'; }
    ~ObjectText() { out_ += '}'; }
    void text(std::string_view key, std::string_view value) {
        name(key);
        core::append_json_string(out_, value);
    }
    template <class Text>
    void text(std::string_view key, const std::optional<Text>& value) {
        if (value) return text(key, std::string_view(*value));
        name(key);
        out_ += "null";
    }
    void boolean(std::string_view key, bool value) {
        name(key);
        out_ += value ? "true" : "false";
    }

private:
    void name(std::string_view key) {
        if (!first_) out_ += ',';
        first_ = false;
        out_ += '"';
        out_ += key;
        out_ += "\":";
    }
    std::string& out_;
    bool first_ = true;
};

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

template <class Text>
void append_json(std::string& out, const SessionRecord<Text>& s) {
    ObjectText o(out);
    o.text("id", s.id);
    o.text("title", s.title);
    o.text("project_path", s.project_path);
    o.boolean("is_favorite", s.is_favorite);
    o.boolean("is_locked", s.is_locked);
    o.text("status", s.status);
    o.text("last_message", s.last_message);
    o.text("claude_session_id", s.claude_session_id);
    o.text("color", s.color);
    o.text("provider_id", s.provider_id);
    o.text("cli_args", s.cli_args);
    o.boolean("has_memory", s.has_memory);
    o.text("model", s.model);
    o.text("effort", s.effort);
    o.text("forked_from_cli_session_id", s.forked_from_cli_session_id);
    o.text("workspace_id", s.workspace_id);
    o.text("created_at", s.created_at);
    o.text("updated_at", s.updated_at);
    o.text("deleted_at", s.deleted_at);
    o.text("binding_state", s.binding_state);
    o.text("title_source", s.title_source);
}
template void append_json(std::string&, const Session&);
template void append_json(std::string&, const SessionView&);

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

Result<Session> session_from_row(const sql::Statement& row) { return record_from_row<std::string>(row); }

Result<SessionView> session_view_from_row(const sql::Statement& row) { return record_from_row<std::string_view>(row); }

}  // namespace tarnlex::database
