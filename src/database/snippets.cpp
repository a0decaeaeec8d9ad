/*
 * Stores text snippets in the snippets table and converts them and their inputs from JSON. Writes
 * take the main connection and listings the read connection, each under its own lock for the
 * length of one call. The variables list lives in a single column as JSON text: variables_text
 * writes it for create and update, and snippet_variables_column reads it back. Both listings put
 * the most used snippets first, and increment_snippet_use moves a snippet up in them.
 */
#include "database/snippets.h"

#include "core/json_utils.h"
#include "core/record_json.h"
#include "core/record_read.h"
#include "core/record_type_of.h"
#include "core/say.h"
#include "core/uuid.h"
#include "database/json_fields.h"
#include "database/update_builder.h"

namespace tarnlex::database {

namespace {

// The list ["a","b"] is stored as that JSON array in text form. A json exception becomes an
// ordinary error here, so it does not escape through the Result-returning callers.
Result<std::string> variables_text(const std::vector<std::string>& variables) {
    try {
        return core::dump_json(nlohmann::json(variables));
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(AppError::custom(core::say("database.snippet_variables_unserialised", "序列化 variables 失败: {reason}", {e.what()})));
    }
}

// Text that does not parse and text that as_text_list refuses both end in the empty list, so a
// damaged column does not fail the listing it belongs to.
std::vector<std::string> parse_variables(const std::string& text) {
    try {
        auto value = core::parse_json_or_throw(text);
        auto list = json_fields::as_text_list(value, "variables");
        if (list) return std::move(*list);
    } catch (const nlohmann::json::exception&) {
    }
    return {};
}

AppError snippet_missing(const std::string& id) {
    return AppError::not_found(core::say("database.snippet_missing", "代码片段 '{id}' 不存在", {id}));
}

}  // namespace

// An unreadable variables text is a snippet without variables.
Result<std::vector<std::string>> snippet_variables_column(const sql::Statement& row, int column) {
    // A failed read is replaced by "[]", which parses to an empty list, so this function never
    // returns an error despite its Result type.
    auto variables = row.get_text(column);
    return parse_variables(variables ? *variables : std::string("[]"));
}

core::RecordType record_type(const Snippet*) { return core::record_type_of<Snippet>("Snippet"); }
nlohmann::ordered_json to_json(const Snippet& s) {
    return core::record_json(s);
}

Result<Snippet> snippet_from_json(const nlohmann::json& value) {
    // A sequence written before the agent's mark holds the first nine values.
    if (value.is_array() && value.size() + 1 == std::tuple_size_v<decltype(fields_of(static_cast<const Snippet*>(nullptr)))>) {
        // The input is const, so a copy takes the missing tenth value: nine values plus false
        // match the field count. An array of another length goes to the reader unchanged.
        auto marked = value;
        marked.push_back(false);
        return core::read_record<Snippet>(marked, {.sequence = true});
    }
    return core::read_record<Snippet>(value, {.sequence = true});
}

// Create and update accept the same five keys and differ in their member types. The from_agent
// flag of a create input is not listed, so reading JSON does not set it; code that builds the
// input directly can.
template <class I>
constexpr auto input_fields() {
    using core::field;
    return std::tuple{field("title", &I::title), field("content", &I::content), field("category", &I::category),
                      field("is_template", &I::is_template), field("variables", &I::variables)};
}

// The pointer argument only selects the overload by type and is never dereferenced.
constexpr auto fields_of(const CreateSnippetInput*) { return input_fields<CreateSnippetInput>(); }
constexpr auto fields_of(const UpdateSnippetInput*) { return input_fields<UpdateSnippetInput>(); }
constexpr std::string_view record_name(const CreateSnippetInput*) { return "CreateSnippetInput"; }
constexpr std::string_view record_name(const UpdateSnippetInput*) { return "UpdateSnippetInput"; }

Result<CreateSnippetInput> create_snippet_input_from_json(const nlohmann::json& value) {
    return core::read_record<CreateSnippetInput>(value);
}

Result<UpdateSnippetInput> update_snippet_input_from_json(const nlohmann::json& value) {
    return core::read_record<UpdateSnippetInput>(value);
}

Result<std::vector<Snippet>> list_snippets(Database& db) {
    auto guard = TRY(lock_read_conn(db.read()));
    // Read at every look of the view and every agent's call: prepared once.
    auto stmt = TRY(guard->prepare_cached(sql::select<Snippet>("FROM snippets ORDER BY use_count DESC, updated_at DESC")));
    std::vector<Snippet> out;
    while (TRY(stmt->step())) out.push_back(TRY(sql::read_row<Snippet>(*stmt)));
    return out;
}

// Uses the same ordering as list_snippets, so both listings agree: with use counts 5, 5 and 2, the
// two fives come first, the more recently updated one leading.
Result<std::vector<SnippetHead>> list_snippet_heads(Database& db) {
    auto guard = TRY(lock_read_conn(db.read()));
    // Read at every agent's look at the snippets: prepared once.
    auto stmt = TRY(guard->prepare_cached(sql::select<SnippetHead>("FROM snippets ORDER BY use_count DESC, updated_at DESC")));
    std::vector<SnippetHead> out;
    while (TRY(stmt->step())) out.push_back(TRY(sql::read_row<SnippetHead>(*stmt)));
    return out;
}

Result<void> create_snippet(Database& db, const std::string& id, const CreateSnippetInput& input) {
    // Both checks run before the lock is taken, so refused input never waits for the connection.
    // Only a text of length zero is refused; one made of spaces passes.
    if (input.title.empty()) return std::unexpected(AppError::invalid_input(core::say("database.snippet_title_empty", "标题不能为空")));
    if (input.content.empty()) return std::unexpected(AppError::invalid_input(core::say("database.snippet_content_empty", "内容不能为空")));
    const std::string category = input.category.value_or("");
    const std::int64_t is_template = input.is_template.value_or(false) ? 1 : 0;
    auto guard = TRY(lock_conn(db.main()));
    const std::string variables = TRY(variables_text(input.variables.value_or(std::vector<std::string>{})));
    // The columns not named here, such as use_count and updated_at, are left to the table's
    // defaults.
    TRY(guard->execute(
        "INSERT INTO snippets (id, title, content, category, is_template, variables, from_agent) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        id, input.title, input.content, category, is_template, variables, std::int64_t{input.from_agent ? 1 : 0}));
    return {};
}

Result<Snippet> create_snippet_command(Database& db, const CreateSnippetInput& input) {
    const std::string id = TRY(core::new_uuid_v4());
    TRY(create_snippet(db, id, input));
    // Looks the new row up by its id so that the answer includes the columns the table filled in.
    // The main lock taken by create_snippet has been released by now.
    for (auto& snippet : TRY(list_snippets(db)))
        if (snippet.id == id) return std::move(snippet);
    // The insert has already succeeded at this point, and this error does not undo it.
    return std::unexpected(AppError::custom(core::say("database.snippet_unsaved", "创建片段后无法查询到记录")));
}

Result<void> update_snippet(Database& db, const std::string& id, const UpdateSnippetInput& input) {
    auto guard = TRY(lock_conn(db.main()));
    UpdateBuilder update("snippets", "id", {"updated_at", "title", "content", "category", "is_template", "variables"});
    // Set whatever the input holds, so the statement has at least one assignment. An input without
    // fields still touches the row and still reports an unknown id.
    update.set_expression("updated_at", "datetime('now', 'localtime')");
    if (input.title) update.set("title", *input.title);
    if (input.content) update.set("content", *input.content);
    if (input.category) update.set("category", *input.category);
    // Tests whether the flag was given, not its value: a given false writes 0, while an absent
    // flag leaves the column alone.
    if (input.is_template) update.set("is_template", std::int64_t{*input.is_template ? 1 : 0});
    // A failure to serialise returns before run, so none of the other fields is changed either.
    if (input.variables) update.set("variables", TRY(variables_text(*input.variables)));
    if (TRY(update.run(guard.conn(), id)) == 0)
        // This command answers the bare text, without the not-found prefix of delete_snippet.
        return std::unexpected(AppError::custom(core::say("database.snippet_missing", "代码片段 '{id}' 不存在", {id})));
    return {};
}

Result<void> delete_snippet(Database& db, const std::string& id) {
    auto guard = TRY(lock_conn(db.main()));
    if (TRY(guard->execute("DELETE FROM snippets WHERE id = ?1", id)) == 0)
        return std::unexpected(snippet_missing(id));
    return {};
}

Result<void> increment_snippet_use(Database& db, const std::string& id) {
    auto guard = TRY(lock_conn(db.main()));
    // The addition happens inside the statement, so no count is read beforehand. The number of
    // changed rows is ignored: an unknown id succeeds and changes nothing.
    TRY(guard->execute(
        "UPDATE snippets SET use_count = use_count + 1, updated_at = datetime('now', 'localtime') WHERE id = ?1", id));
    return {};
}

}  // namespace tarnlex::database
