#pragma once
// Snippets: reusable prompt texts in the `snippets` table, their JSON form and the five
// operations behind the snippet commands. All statements run on the main connection.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "database/database.h"
#include "database/row_fields.h"

namespace tarnlex::database {

struct Snippet {
    std::string id;
    std::string title;
    std::string content;
    std::string category;
    bool is_template = false;
    std::vector<std::string> variables;
    std::int32_t use_count = 0;
    std::string created_at;
    std::string updated_at;
    // Saved by an agent through the MCP tools: the page shows it to the person before its first insert.
    bool from_agent = false;
};

struct CreateSnippetInput {
    std::string title;
    std::string content;
    std::optional<std::string> category;
    std::optional<bool> is_template;
    std::optional<std::vector<std::string>> variables;
    // Set only by the MCP tool, never read from a command's JSON.
    bool from_agent = false;
};

// Every field optional; an absent field leaves the stored value.
struct UpdateSnippetInput {
    std::optional<std::string> title;
    std::optional<std::string> content;
    std::optional<std::string> category;
    std::optional<bool> is_template;
    std::optional<std::vector<std::string>> variables;
};

// The column's JSON list of variables; an unreadable one is none.
Result<std::vector<std::string>> snippet_variables_column(const sql::Statement& row, int column);

// The row and the JSON form, in the wire's key order.
constexpr auto fields_of(const Snippet*) {
    using T = Snippet;
    using sql::column;
    return std::tuple{column("id", &T::id), column("title", &T::title), column("content", &T::content),
                      column("category", &T::category), column("is_template", &T::is_template).lenient(),
                      column("variables", &T::variables).read_with<snippet_variables_column>(),
                      column("use_count", &T::use_count), column("created_at", &T::created_at),
                      column("updated_at", &T::updated_at), column("from_agent", &T::from_agent).lenient().absent_keeps()};
}
constexpr std::string_view record_name(const Snippet*) { return "Snippet"; }

// The members a listing of snippets answers, read as the whole record reads them: no content.
struct SnippetHead {
    std::string id;
    std::string title;
    std::string category;
    bool is_template = false;
    std::vector<std::string> variables;
    std::int32_t use_count = 0;
};
constexpr auto fields_of(const SnippetHead*) {
    using T = SnippetHead;
    using sql::column;
    return std::tuple{column("id", &T::id), column("title", &T::title), column("category", &T::category),
                      column("is_template", &T::is_template).lenient(),
                      column("variables", &T::variables).read_with<snippet_variables_column>(), column("use_count", &T::use_count)};
}

// The ten keys in field order.
nlohmann::ordered_json to_json(const Snippet& snippet);
// The first nine keys required (or an array of their values in field order), `from_agent` may be
// absent (files written before it); unknown keys ignored.
Result<Snippet> snippet_from_json(const nlohmann::json& value);
Result<CreateSnippetInput> create_snippet_input_from_json(const nlohmann::json& value);
Result<UpdateSnippetInput> update_snippet_input_from_json(const nlohmann::json& value);

// Most used first, then most recently changed or used.
Result<std::vector<Snippet>> list_snippets(Database& db);
// The same list's heads.
Result<std::vector<SnippetHead>> list_snippet_heads(Database& db);
Result<void> create_snippet(Database& db, const std::string& id, const CreateSnippetInput& input);

// The command bodies.
Result<Snippet> create_snippet_command(Database& db, const CreateSnippetInput& input);
Result<void> update_snippet(Database& db, const std::string& id, const UpdateSnippetInput& input);
Result<void> delete_snippet(Database& db, const std::string& id);
Result<void> increment_snippet_use(Database& db, const std::string& id);

}  // namespace tarnlex::database
