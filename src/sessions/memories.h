#pragma once
// Project memories: short notes about a project folder shared by all its sessions, rows of
// `project_memories` listed newest change first.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "database/database.h"
#include "database/row_fields.h"

namespace tarnlex::sessions {

struct ProjectMemory {
    std::string id;
    std::string project_path;
    std::string title;
    std::string content;
    std::string category;
    std::string tags;
    std::optional<std::string> source_session_id;
    std::optional<std::string> source_session_title;
    std::optional<std::string> jsonl_path;
    bool is_auto = false;
    std::string created_at;
    std::string updated_at;
};
// The row and the JSON form. Tags and the auto flag are read leniently: a row whose value there
// cannot be read still lists, with no tags or as not automatic.
constexpr auto fields_of(const ProjectMemory*) {
    using M = ProjectMemory;
    using database::sql::column;
    return std::tuple{column("id", &M::id), column("project_path", &M::project_path), column("title", &M::title),
                      column("content", &M::content), column("category", &M::category),
                      column("tags", &M::tags).lenient(), column("source_session_id", &M::source_session_id),
                      column("source_session_title", &M::source_session_title), column("jsonl_path", &M::jsonl_path),
                      column("is_auto", &M::is_auto).lenient(), column("created_at", &M::created_at),
                      column("updated_at", &M::updated_at)};
}
constexpr std::string_view record_name(const ProjectMemory*) { return "ProjectMemory"; }

nlohmann::ordered_json to_json(const ProjectMemory& memory);
// The twelve-key form (the sync file's): the source fields and the JSONL path may be missing,
// the others are required; the array of the twelve values in field order is accepted too.
Result<ProjectMemory> project_memory_from_json(const nlohmann::json& value);

struct CreateMemoryInput {
    std::string project_path;
    std::string title;
    std::string content;
    std::optional<std::string> category;
    std::optional<std::string> tags;
    std::optional<std::string> source_session_id;
    std::optional<std::string> source_session_title;
    std::optional<std::string> jsonl_path;
    bool is_auto = false;
};

struct UpdateMemoryInput {
    std::optional<std::string> title;
    std::optional<std::string> content;
    std::optional<std::string> category;
    std::optional<std::string> tags;
    // false: the person keeps a memory an agent added, which then joins new sessions' prompts.
    std::optional<bool> is_auto;
};

Result<CreateMemoryInput> create_memory_input_from_json(const nlohmann::json& value);
Result<UpdateMemoryInput> update_memory_input_from_json(const nlohmann::json& value);

Result<std::vector<ProjectMemory>> list_project_memories(database::Database& db, const std::string& project_path);
// Every memory of every project, newest change first.
Result<std::vector<ProjectMemory>> list_all_project_memories(database::Database& db);
// New random id, column defaults for the times; answers the stored row.
Result<ProjectMemory> insert_memory(database::Database& db, const CreateMemoryInput& input);
// The statement update_memory_dynamic runs for these fields.
std::string memory_update_statement(const UpdateMemoryInput& input);
// Always refreshes updated_at; NotFound "记忆 '{id}' 不存在" when no row has the id.
Result<void> update_memory_dynamic(database::Database& db, const std::string& id, const UpdateMemoryInput& input);
Result<void> delete_memory(database::Database& db, const std::string& id);

}  // namespace tarnlex::sessions
