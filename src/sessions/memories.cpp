/*
 * Stores project notes in the `project_memories` table and converts them to and from JSON. The
 * JSON readers produce the input structs that the insert and the update take, and rows come back
 * through the field list of `ProjectMemory`. Each database function locks the main connection
 * itself, so a caller must not already hold that lock. An update builds its SQL from the fields
 * that are set and binds the values in a second pass, and the two passes must agree on their
 * order.
 */
#include "sessions/memories.h"

#include <fmt/format.h>

#include "core/record_read.h"
#include "core/record_type_of.h"
#include "core/say.h"
#include "core/uuid.h"

namespace tarnlex::sessions {

namespace {

// Shared by update and delete, so a missing id gives the same error from both.
AppError memory_not_found(const std::string& id) { return AppError::not_found(core::say("sessions.memory_missing", "记忆 '{id}' 不存在", {id})); }

}  // namespace

core::RecordType record_type(const ProjectMemory*) { return core::record_type_of<ProjectMemory>("ProjectMemory"); }
nlohmann::ordered_json to_json(const ProjectMemory& m) { return core::record_json(m); }

constexpr auto fields_of(const CreateMemoryInput*) {
    using I = CreateMemoryInput;
    using core::field;
    // `is_auto` is a plain bool while the other non-text fields are optionals, so `absent_keeps`
    // lets input without the key keep the struct's initial false.
    return std::tuple{field("project_path", &I::project_path), field("title", &I::title),
                      field("content", &I::content), field("category", &I::category), field("tags", &I::tags),
                      field("source_session_id", &I::source_session_id),
                      field("source_session_title", &I::source_session_title), field("jsonl_path", &I::jsonl_path),
                      field("is_auto", &I::is_auto).absent_keeps()};
}
constexpr std::string_view record_name(const CreateMemoryInput*) { return "CreateMemoryInput"; }

constexpr auto fields_of(const UpdateMemoryInput*) {
    using I = UpdateMemoryInput;
    using core::field;
    return std::tuple{field("title", &I::title), field("content", &I::content), field("category", &I::category),
                      field("tags", &I::tags), field("is_auto", &I::is_auto)};
}
constexpr std::string_view record_name(const UpdateMemoryInput*) { return "UpdateMemoryInput"; }

Result<CreateMemoryInput> create_memory_input_from_json(const nlohmann::json& value) {
    return core::read_record<CreateMemoryInput>(value);
}

Result<UpdateMemoryInput> update_memory_input_from_json(const nlohmann::json& value) {
    return core::read_record<UpdateMemoryInput>(value);
}

Result<ProjectMemory> project_memory_from_json(const nlohmann::json& value) {
    // With the array form admitted, the column order in `fields_of(const ProjectMemory*)` is part
    // of the input format: swapping two columns there would change what an existing array means.
    return core::read_record<ProjectMemory>(value, {.sequence = true});
}

Result<std::vector<ProjectMemory>> list_all_project_memories(database::Database& db) {
    auto guard = TRY(database::lock_conn(db.main()));
    // `select` and `read_row` are given the same record type, which keeps the column list and the
    // reading of each row in step. Rows with an equal `updated_at` come in no defined order, and
    // the update below writes that time in whole seconds.
    auto stmt = TRY(guard->prepare(database::sql::select<ProjectMemory>("FROM project_memories ORDER BY updated_at DESC")));
    std::vector<ProjectMemory> out;
    while (TRY(stmt.step())) out.push_back(TRY(database::sql::read_row<ProjectMemory>(stmt)));
    return out;
}

Result<std::vector<ProjectMemory>> list_project_memories(database::Database& db, const std::string& project_path) {
    auto guard = TRY(database::lock_conn(db.main()));
    auto stmt = TRY(guard->prepare(database::sql::select<ProjectMemory>(
        "FROM project_memories WHERE project_path = ?1 ORDER BY updated_at DESC")));
    // The path is compared as given, with no normalising here: "/work/app" and "/work/app/" are
    // two projects.
    TRY(stmt.bind(1, project_path));
    std::vector<ProjectMemory> out;
    while (TRY(stmt.step())) out.push_back(TRY(database::sql::read_row<ProjectMemory>(stmt)));
    return out;
}

Result<ProjectMemory> insert_memory(database::Database& db, const CreateMemoryInput& in) {
    const std::string id = TRY(core::new_uuid_v4());
    {
        // The inner block releases the lock before the row is read back, because
        // `list_project_memories` takes the same lock again.
        auto guard = TRY(database::lock_conn(db.main()));
        TRY(guard->execute(
            "INSERT INTO project_memories (id, project_path, title, content, category, tags, source_session_id, "
            "source_session_title, jsonl_path, is_auto) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
            id, in.project_path, in.title, in.content, in.category.value_or("general"), in.tags.value_or(""),
            in.source_session_id, in.source_session_title, in.jsonl_path, std::int64_t{in.is_auto ? 1 : 0}));
    }
    // Reads the project's whole list and picks out the new id, so the caller gets the times the
    // database filled in. If another thread deletes the row between the two locks, the error below
    // is returned although the insert itself succeeded.
    for (auto& m : TRY(list_project_memories(db, in.project_path)))
        if (m.id == id) return std::move(m);
    return std::unexpected(AppError::custom(core::say("sessions.memory_created_unread", "创建记忆后无法查询到记录")));
}

// Numbers placeholders only for the fields that are set. With title and tags this gives "SET
// updated_at = ..., title = ?1, tags = ?2 WHERE id = ?3"; with nothing set, only the time changes
// and the id is ?1. Values never enter the text.
std::string memory_update_statement(const UpdateMemoryInput& in) {
    std::vector<std::string> assignments{"updated_at = datetime('now', 'localtime')"};
    int n = 0;
    if (in.title) assignments.push_back(fmt::format("title = ?{}", ++n));
    if (in.content) assignments.push_back(fmt::format("content = ?{}", ++n));
    if (in.category) assignments.push_back(fmt::format("category = ?{}", ++n));
    if (in.tags) assignments.push_back(fmt::format("tags = ?{}", ++n));
    if (in.is_auto) assignments.push_back(fmt::format("is_auto = ?{}", ++n));
    return fmt::format("UPDATE project_memories SET {} WHERE id = ?{}", fmt::join(assignments, ", "), n + 1);
}

Result<void> update_memory_dynamic(database::Database& db, const std::string& id, const UpdateMemoryInput& in) {
    auto guard = TRY(database::lock_conn(db.main()));
    auto stmt = TRY(guard->prepare(memory_update_statement(in)));
    int n = 0;
    // Must follow the order of the checks in `memory_update_statement`: four of these fields are
    // text, so a swapped pair would bind without complaint and store a value in the wrong column.
    for (const auto* field : {&in.title, &in.content, &in.category, &in.tags})
        if (*field) TRY(stmt.bind(++n, **field));
    if (in.is_auto) TRY(stmt.bind(++n, std::int64_t{*in.is_auto ? 1 : 0}));
    TRY(stmt.bind(++n, id));
    TRY(stmt.run());
    // Read under the same guard as the run, since another statement on this connection would
    // replace the count. SQLite also counts a matched row whose values stay the same, so zero
    // means that the id is absent.
    if (guard->changes() == 0) return std::unexpected(memory_not_found(id));
    return {};
}

Result<void> delete_memory(database::Database& db, const std::string& id) {
    auto guard = TRY(database::lock_conn(db.main()));
    if (TRY(guard->execute("DELETE FROM project_memories WHERE id = ?1", id)) == 0)
        return std::unexpected(memory_not_found(id));
    return {};
}

}  // namespace tarnlex::sessions
