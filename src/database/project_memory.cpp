/*
 * Moves a ProjectMemory between the struct, its JSON form and a database row. Both readers fill a
 * fresh record field by field and return the first error instead of a partial record. The row
 * reader works by position, so the listing builds its SELECT from kProjectMemoryColumns, and the
 * two must change together. NULL columns with a fallback are filled in by the row reader, while
 * the JSON reader requires text for those same fields.
 */
#include "database/project_memory.h"

#include <fmt/format.h>

#include "database/json_fields.h"
#include "database/json_object_form.h"

namespace tarnlex::database {

nlohmann::ordered_json to_json(const ProjectMemory& m) {
    // An empty optional becomes JSON null, so its key is still written.
    auto optional = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nullptr; };
    nlohmann::ordered_json out;
    out["id"] = m.id;
    out["project_path"] = m.project_path;
    out["title"] = m.title;
    out["content"] = m.content;
    out["category"] = m.category;
    out["tags"] = m.tags;
    out["source_session_id"] = optional(m.source_session_id);
    out["source_session_title"] = optional(m.source_session_title);
    out["jsonl_path"] = optional(m.jsonl_path);
    out["is_auto"] = m.is_auto;
    out["created_at"] = m.created_at;
    out["updated_at"] = m.updated_at;
    return out;
}

Result<ProjectMemory> project_memory_from_json(const nlohmann::json& value) {
    // The order matters for the array form, where a value's position decides its key: index 4 is
    // category.
    static constexpr std::string_view kKeys[] = {"id",       "project_path",      "title",
                                                 "content",  "category",          "tags",
                                                 "source_session_id", "source_session_title", "jsonl_path",
                                                 "is_auto",  "created_at",        "updated_at"};
    const auto object = TRY(json_fields::object_form(value, kKeys, "ProjectMemory"));
    const auto r = TRY(json_fields::FieldReader::of(object, "ProjectMemory"));
    ProjectMemory m;
    m.id = TRY(r.text("id"));
    m.project_path = TRY(r.text("project_path"));
    m.title = TRY(r.text("title"));
    m.content = TRY(r.text("content"));
    m.category = TRY(r.text("category"));
    m.tags = TRY(r.text("tags"));
    m.source_session_id = TRY(r.optional_text("source_session_id"));
    m.source_session_title = TRY(r.optional_text("source_session_title"));
    m.jsonl_path = TRY(r.optional_text("jsonl_path"));
    m.is_auto = TRY(r.boolean("is_auto"));
    m.created_at = TRY(r.text("created_at"));
    m.updated_at = TRY(r.text("updated_at"));
    return m;
}

Result<ProjectMemory> project_memory_from_row(const sql::Statement& row) {
    ProjectMemory m;
    // These four columns have no fallback, so a NULL in one of them fails the row.
    m.id = TRY(row.get_text(0));
    m.project_path = TRY(row.get_text(1));
    m.title = TRY(row.get_text(2));
    m.content = TRY(row.get_text(3));
    // Only NULL becomes "general"; a stored empty string stays empty.
    m.category = TRY(row.get_optional_text(4)).value_or("general");
    m.tags = TRY(row.get_optional_text(5)).value_or("");
    m.source_session_id = TRY(row.get_optional_text(6));
    m.source_session_title = TRY(row.get_optional_text(7));
    m.jsonl_path = TRY(row.get_optional_text(8));
    // NULL is tested first because get_bool refuses it.
    m.is_auto = row.column_type(9) == sql::ColumnType::Null ? false : TRY(row.get_bool(9));
    m.created_at = TRY(row.get_optional_text(10)).value_or("");
    m.updated_at = TRY(row.get_optional_text(11)).value_or("");
    return m;
}

Result<std::vector<ProjectMemory>> list_project_memories(Database& db) {
    // Declared before the statement, so the statement is destroyed before the lock is released.
    auto guard = TRY(lock_conn(db.main()));
    // SQLite sorts NULL lowest, so rows without updated_at come last here.
    auto stmt = TRY(guard->prepare(
        fmt::format("SELECT {} FROM project_memories ORDER BY updated_at DESC", kProjectMemoryColumns)));
    // One unreadable row fails the whole listing, and the rows gathered so far are dropped.
    std::vector<ProjectMemory> out;
    while (TRY(stmt.step())) out.push_back(TRY(project_memory_from_row(stmt)));
    return out;
}

}  // namespace tarnlex::database
