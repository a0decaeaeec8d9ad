/*
 * Turns one row of sessions into a record and the record into JSON and back. Reading a row,
 * reading JSON and building a document are handed to the shared record readers and writers. Only
 * append_json does its own work: it walks fields_of and writes the members through ObjectText
 * straight into the caller's string, for owning records and views alike.
 */
#include "database/session_record.h"

#include "core/json_utils.h"
#include "core/record_json.h"
#include "core/record_read.h"
#include "core/record_type_of.h"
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
        // An optional that holds an empty text is written as "", and only one without a value
        // becomes null.
        if (value) return member(key, std::string_view(*value));
        name(key);
        out_ += "null";
    }
    void member(std::string_view key, bool value) {
        name(key);
        out_ += value ? "true" : "false";
    }

private:
    // The key is written without escaping, so it must contain no quote, backslash or control
    // character.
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

core::RecordType record_type(const Session*) { return core::record_type_of<Session>("Session"); }
nlohmann::ordered_json to_json(const Session& s) { return core::record_json(s); }

template <class Text>
void append_json(std::string& out, const SessionRecord<Text>& s) {
    ObjectText o(out);
    // The comma fold runs left to right, which keeps the order of fields_of.
    std::apply([&](const auto&... f) { (o.member(f.key, s.*f.member), ...); }, fields_of(&s));
}
template void append_json(std::string&, const Session&);
template void append_json(std::string&, const SessionView&);

Result<Session> session_from_json(const nlohmann::json& value) { return core::read_record<Session>(value); }

Result<Session> session_from_json_text(std::string_view text) {
    const auto value = TRY(json_fields::parse_strict(text));
    return session_from_json(value);
}

Result<Session> session_from_row(const sql::Statement& row) { return sql::read_row<Session>(row); }

Result<SessionView> session_view_from_row(const sql::Statement& row) { return sql::read_row<SessionView>(row); }

}  // namespace tarnlex::database
