#pragma once
// The ProjectMemory record: one row of `project_memories`, its JSON form both ways and its row
// mapping, plus the full listing the sync export carries.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "database/database.h"

namespace tarnlex::database {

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

// The column list project_memory_from_row maps by position.
inline constexpr std::string_view kProjectMemoryColumns =
    "id, project_path, title, content, category, tags, source_session_id, source_session_title, jsonl_path, "
    "is_auto, created_at, updated_at";

// The twelve keys in field order; absent optionals as null.
nlohmann::ordered_json to_json(const ProjectMemory& memory);
// The source fields and the JSONL path may be missing; the others are required. The array of
// twelve values in field order is accepted too.
Result<ProjectMemory> project_memory_from_json(const nlohmann::json& value);
Result<ProjectMemory> project_memory_from_row(const sql::Statement& row);

// Every memory, newest change first (main connection).
Result<std::vector<ProjectMemory>> list_project_memories(Database& db);

}  // namespace tarnlex::database
