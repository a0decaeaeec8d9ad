#pragma once
// Project tasks: a project's saved commands (dev servers, builds, tests) kept in `project_tasks`,
// the task panel's per-project state, and the folder a task's build output lands in. Owns the
// two tables; running tasks is the runtime's (runtime.h), proposing them the scanner's.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::project_task {

inline constexpr std::string_view kLogTarget = "tarnlex_lib::services::project_task";

using EnvMap = std::map<std::string, std::string>;

// An optional field of a record as its JSON value, or null.
template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

struct ProjectTask {
    std::int64_t id = 0;
    std::string project_path;
    std::string name;
    std::string command;
    std::optional<std::string> cwd;
    std::optional<EnvMap> env;
    std::optional<std::uint16_t> port_hint;
    std::int32_t display_order = 0;
    std::optional<std::string> source;
    std::string created_at;
    std::string updated_at;
};
nlohmann::ordered_json to_json(const ProjectTask& task);

struct CreateProjectTaskInput {
    std::string project_path;
    std::string name;
    std::string command;
    std::optional<std::string> cwd;
    std::optional<EnvMap> env;
    std::optional<std::uint16_t> port_hint;
    std::optional<std::string> source;
};

// Every field optional: absent leaves the column as it is.
struct UpdateProjectTaskInput {
    std::optional<std::string> name;
    std::optional<std::string> command;
    std::optional<std::string> cwd;
    std::optional<EnvMap> env;
    std::optional<std::uint16_t> port_hint;
    std::optional<std::int32_t> display_order;
};

// A proposed task, as the scan makes it and the batch creation takes it back.
struct TaskCandidate {
    std::string name;
    std::string command;
    std::optional<std::uint16_t> port_hint;
    std::string source;
    bool operator==(const TaskCandidate&) const = default;
};
nlohmann::ordered_json to_json(const TaskCandidate& candidate);

struct ProjectTaskUiState {
    std::string project_path;
    bool is_folded = false;
    bool is_pinned = false;
};
nlohmann::ordered_json to_json(const ProjectTaskUiState& state);

struct ArtifactDirResult {
    std::string path;
    bool found = false;
};
nlohmann::ordered_json to_json(const ArtifactDirResult& result);

// A project's tasks by display order, then id; a blank path is InvalidInput.
Result<std::vector<ProjectTask>> list_for_project(database::Database& db, const std::string& project_path);
// The same tasks in the same order, handed over one at a time: a caller that keeps a few of a
// thousand holds no list of them all (a list that size is fresh memory, paged in, every call).
Result<void> for_each_in_project(database::Database& db, const std::string& project_path,
                                 const std::function<void(ProjectTask&&)>& row);
// The same query without the emptiness check, as the delete commands use it.
Result<std::vector<ProjectTask>> list_project_rows(database::Database& db, const std::string& project_path);
Result<std::vector<ProjectTask>> list_all(database::Database& db);
// NotFound "项目任务 <id> 不存在" when there is no such row.
Result<ProjectTask> get_by_id(database::Database& db, std::int64_t id);
// The new task, or the one the project already has with the same (trimmed) command.
Result<ProjectTask> create(database::Database& db, const CreateProjectTaskInput& input);
// One task per candidate in order; a failing candidate is logged and left out.
std::vector<ProjectTask> create_batch(database::Database& db, const std::string& project_path,
                                      const std::vector<TaskCandidate>& candidates);
Result<void> update(database::Database& db, std::int64_t id, const UpdateProjectTaskInput& input);
Result<void> delete_row(database::Database& db, std::int64_t id);
Result<void> delete_project_rows(database::Database& db, const std::string& project_path);

// The panel state, or both flags false when the project has none (or it cannot be read).
Result<ProjectTaskUiState> get_ui_state(database::Database& db, const std::string& project_path);
Result<void> set_ui_state(database::Database& db, const std::string& project_path, bool is_folded, bool is_pinned);

// The folder a task's build output most likely lies in (found), else its module or base folder.
ArtifactDirResult artifact_dir_of(const ProjectTask& task);
Result<ArtifactDirResult> resolve_artifact_dir(database::Database& db, std::int64_t task_id);

}  // namespace tarnlex::project_task
