#include "database/session_record.h"

#include "core/json_utils.h"
#include "core/record_json.h"
#include "database/json_fields.h"

namespace tarnlex::database {

namespace {

// One member after another of an object written by hand.
class ObjectText {
public:
    explicit ObjectText(std::string& out) : out_(out) { out_ += '{'; }
    ~ObjectText() { out_ += '}'; }
    void member(std::string_view key, std::string_view value) {
        name(key);
        core::append_json_string(out_, value);
    }
    template <class Text>
    void member(std::string_view key, const std::optional<Text>& value) {
        if (value) return member(key, std::string_view(*value));
        name(key);
        out_ += "null";
    }
    void member(std::string_view key, bool value) {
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

nlohmann::ordered_json to_json(const Session& s) { return core::record_json(s); }

template <class Text>
void append_json(std::string& out, const SessionRecord<Text>& s) {
    ObjectText o(out);
    std::apply([&](const auto&... f) { (o.member(f.key, s.*f.member), ...); }, fields_of(&s));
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

Result<Session> session_from_row(const sql::Statement& row) { return sql::read_row<Session>(row); }

Result<SessionView> session_view_from_row(const sql::Statement& row) { return sql::read_row<SessionView>(row); }

}  // namespace tarnlex::database
