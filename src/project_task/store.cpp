/*
 * Keeps project tasks and the per-project panel state in two SQLite tables, and describes the
 * module's records for JSON output. The fields_of tuple for a task drives both the SELECT list and
 * the reading of a row, so task reads go through each_task and come out in one shape. Writes
 * validate or encode their input, then take the lock on the main connection for the statements
 * they run. Functions that read a task back after writing must let go of that lock first, because
 * the read takes it again. Failures travel up as AppError through TRY, except in batch creation,
 * which logs them, and in reading panel state, which mostly falls back to defaults.
 */
#include "project_task/store.h"

#include "core/json_utils.h"
#include "core/log.h"
#include "core/record_json.h"
#include "core/record_type_of.h"
#include "core/say.h"
#include "core/text.h"
#include "database/database.h"
#include "database/row_fields.h"
#include "database/update_builder.h"

namespace tarnlex::project_task {

namespace {

AppError task_missing(std::int64_t id) { return AppError::not_found(core::say("project_task.missing", "项目任务 {id} 不存在", {std::to_string(id)})); }

// A stored env_json that is not an object of strings reads as no environment.
std::optional<EnvMap> parse_env(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto value = core::parse_json(*text);
    if (!value.is_object()) return std::nullopt;
    EnvMap env;
    for (const auto& [key, item] : value.items()) {
        if (!item.is_string()) return std::nullopt;
        env[key] = item.get<std::string>();
    }
    return env;
}

// If the map cannot be written as JSON, the column gets an empty object, which parse_env reads
// back as an empty map. The task is therefore still saved, but without its variables.
std::string env_text(const EnvMap& env) {
    try {
        return core::dump_json(nlohmann::json(env));
    } catch (const nlohmann::json::exception&) {
        return "{}";
    }
}

Result<std::optional<EnvMap>> env_column(const database::sql::Statement& s, int column) {
    return parse_env(TRY(s.get_optional_text(column)));
}

// The value is read as 64 bits and checked before it is narrowed, since a cast alone would wrap
// 65536 to 0 and pass it off as a port. Unlike a damaged environment, an out-of-range port is an
// error, and it ends the whole query that met it.
Result<std::optional<std::uint16_t>> port_column(const database::sql::Statement& s, int column) {
    if (s.column_type(column) == database::sql::ColumnType::Null) return std::nullopt;
    const auto port = TRY(s.get_i64(column));
    if (port < 0 || port > 65535)
        return std::unexpected(AppError::database(core::say("project_task.port_hint_range", "列 port_hint 的值 {port} 超出 u16 范围", {std::to_string(port)})));
    return static_cast<std::uint16_t>(port);
}

}  // namespace

// The row and the JSON form; rows written before the times were kept hold NULL there.
constexpr auto fields_of(const ProjectTask*) {
    using T = ProjectTask;
    using database::sql::column;
    return std::tuple{column("id", &T::id), column("project_path", &T::project_path), column("name", &T::name),
                      column("command", &T::command), column("cwd", &T::cwd),
                      column("env", &T::env).from("env_json").read_with<env_column>(),
                      column("port_hint", &T::port_hint).read_with<port_column>(),
                      column("display_order", &T::display_order), column("source", &T::source),
                      column("created_at", &T::created_at).null_keeps(),
                      column("updated_at", &T::updated_at).null_keeps()};
}

namespace {

// Every task query of this module ends up here. The tail is pasted into the SQL text, so callers
// pass fixed text with ?1 placeholders and hand over the real values separately for binding. The
// connection guard lives until the function returns, which means row runs with the main connection
// locked and should not call back into functions that lock it. An error midway stops the loop
// after earlier rows have already been handed over.
template <class Row, class... A>
Result<void> each_task(database::Database& db, std::string_view tail, Row&& row, const A&... values) {
    auto conn = TRY(database::lock_conn(db.main()));
    auto stmt = TRY(conn->prepare(database::sql::select<ProjectTask>(fmt::format("FROM project_tasks {}", tail))));
    TRY(stmt.bind_all(values...));
    while (TRY(stmt.step())) row(TRY(database::sql::read_row<ProjectTask>(stmt)));
    return {};
}

// The id breaks ties between tasks with equal display_order, so the order is the same on each
// read.
constexpr std::string_view kProjectOrder = "WHERE project_path = ?1 ORDER BY display_order ASC, id ASC";

template <class... A>
Result<std::vector<ProjectTask>> query_tasks(database::Database& db, std::string_view tail, const A&... values) {
    std::vector<ProjectTask> out;
    TRY(each_task(db, tail, [&](ProjectTask&& task) { out.push_back(std::move(task)); }, values...));
    return out;
}

}  // namespace

core::RecordType record_type(const ProjectTask*) { return core::record_type_of<ProjectTask>("ProjectTask"); }
nlohmann::ordered_json to_json(const ProjectTask& t) {
    return core::record_json(t);
}

// Uses plain fields instead of columns, because a candidate is never read from a table here; it
// reaches the database only through create_batch.
constexpr auto fields_of(const TaskCandidate*) {
    using T = TaskCandidate;
    return std::tuple{core::field("name", &T::name), core::field("command", &T::command),
                      core::field("port_hint", &T::port_hint), core::field("source", &T::source)};
}

core::RecordType record_type(const TaskCandidate*) { return core::record_type_of<TaskCandidate>("TaskCandidate"); }
nlohmann::ordered_json to_json(const TaskCandidate& c) {
    return core::record_json(c);
}

constexpr auto fields_of(const ProjectTaskUiState*) {
    using T = ProjectTaskUiState;
    return std::tuple{core::field("project_path", &T::project_path), core::field("is_folded", &T::is_folded),
                      core::field("is_pinned", &T::is_pinned)};
}

core::RecordType record_type(const ProjectTaskUiState*) {
    return core::record_type_of<ProjectTaskUiState>("ProjectTaskUiState");
}
nlohmann::ordered_json to_json(const ProjectTaskUiState& s) {
    return core::record_json(s);
}

constexpr auto fields_of(const ArtifactDirResult*) {
    using T = ArtifactDirResult;
    return std::tuple{core::field("path", &T::path), core::field("found", &T::found)};
}

core::RecordType record_type(const ArtifactDirResult*) {
    return core::record_type_of<ArtifactDirResult>("ArtifactDirResult");
}
nlohmann::ordered_json to_json(const ArtifactDirResult& r) {
    return core::record_json(r);
}

Result<std::vector<ProjectTask>> list_for_project(database::Database& db, const std::string& project_path) {
    if (core::is_blank(project_path)) return std::unexpected(AppError::invalid_input(core::say("project_task.project_empty", "project_path 不能为空")));
    return list_project_rows(db, project_path);
}

// An empty project_path is not an error here; it simply becomes the value the rows are compared
// with.
Result<std::vector<ProjectTask>> list_project_rows(database::Database& db, const std::string& project_path) {
    return query_tasks(db, kProjectOrder, project_path);
}

Result<void> for_each_in_project(database::Database& db, const std::string& project_path,
                                 const std::function<void(ProjectTask&&)>& row) {
    if (core::is_blank(project_path)) return std::unexpected(AppError::invalid_input(core::say("project_task.project_empty", "project_path 不能为空")));
    // The blank path is refused before the query starts, so in that case row is never called.
    return each_task(db, kProjectOrder, row, project_path);
}

Result<std::vector<ProjectTask>> list_all(database::Database& db) {
    return query_tasks(db, "ORDER BY project_path ASC, display_order ASC, id ASC");
}

Result<ProjectTask> get_by_id(database::Database& db, std::int64_t id) {
    auto rows = TRY(query_tasks(db, "WHERE id = ?1", id));
    if (rows.empty()) return std::unexpected(task_missing(id));
    // The move is needed because front() returns a reference into the vector; without it the task
    // would be copied.
    return std::move(rows.front());
}

// Name and command are stored trimmed, and the trimmed command is also what decides whether the
// project already has this task. The project path is checked for blankness but stored as given.
// When the command exists already, the old row is returned unchanged, so the new name, cwd,
// environment and port are not applied.
Result<ProjectTask> create(database::Database& db, const CreateProjectTaskInput& input) {
    if (core::is_blank(input.project_path)) return std::unexpected(AppError::invalid_input(core::say("project_task.project_empty", "project_path 不能为空")));
    const std::string name = core::trim(input.name);
    if (name.empty()) return std::unexpected(AppError::invalid_input(core::say("project_task.name_empty", "name 不能为空")));
    const std::string command = core::trim(input.command);
    if (command.empty()) return std::unexpected(AppError::invalid_input(core::say("project_task.command_empty", "command 不能为空")));
    const std::optional<std::string> env = input.env ? std::optional(env_text(*input.env)) : std::nullopt;
    std::int64_t id = 0;
    {
        // One lock across the order query and the insert, so two creations get distinct orders.
        auto conn = TRY(database::lock_conn(db.main()));
        // Starting from -1 gives a project's first task order 0; if the highest order is 4, the
        // new task gets 5. Gaps left by deleted tasks in the middle are not filled.
        std::int64_t last_order = -1;
        if (auto stmt = conn->prepare("SELECT COALESCE(MAX(display_order), -1) FROM project_tasks WHERE project_path = ?1")) {
            if (stmt->bind(1, input.project_path) && stmt->step().value_or(false)) last_order = stmt->get_i64(0).value_or(-1);
        }
        // The conflict target needs a matching unique constraint on project_path and command, or
        // SQLite rejects the statement. DO NOTHING turns a duplicate into an insert of zero rows
        // instead of an error.
        auto insert = TRY(conn->prepare(
            "INSERT INTO project_tasks (project_path, name, command, cwd, env_json, port_hint, display_order, source)"
            " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(project_path, command) DO NOTHING"));
        // This fills parameters 1 to 5 only; 6 to 8 are bound one by one below, so the numbering
        // must stay in step with the column list.
        TRY(insert.bind_all(input.project_path, name, command, input.cwd, env));
        if (input.port_hint) TRY(insert.bind(6, static_cast<std::int64_t>(*input.port_hint)));
        else TRY(insert.bind(6, nullptr));
        TRY(insert.bind(7, last_order + 1));
        TRY(insert.bind(8, input.source));
        TRY(insert.run());
        // last_insert_rowid is only meaningful if a row was really added. After a skipped
        // duplicate it would still hold the id of some earlier insert, so the existing row is
        // looked up by its unique pair instead.
        if (conn->changes() > 0) {
            id = conn->last_insert_rowid();
        } else {
            auto existing = TRY(conn->prepare("SELECT id FROM project_tasks WHERE project_path = ?1 AND command = ?2"));
            TRY(existing.bind_all(input.project_path, command));
            if (!TRY(existing.step())) return std::unexpected(AppError::database(core::say("project_task.inserted_row_missing", "插入项目任务后找不到该行")));
            id = TRY(existing.get_i64(0));
        }
    }
    // The scope above has closed and released the lock, which get_by_id now takes for itself.
    return get_by_id(db, id);
}

// Each candidate is its own create call with its own lock and no surrounding transaction, so tasks
// made before a failure stay. Two candidates whose commands differ only in outer spaces return the
// same stored task twice.
std::vector<ProjectTask> create_batch(database::Database& db, const std::string& project_path,
                                      const std::vector<TaskCandidate>& candidates) {
    std::vector<ProjectTask> out;
    for (const auto& c : candidates) {
        auto task = create(db, {project_path, c.name, c.command, std::nullopt, std::nullopt, c.port_hint, c.source});
        if (task) out.push_back(std::move(*task));
        else core::log::warn(kLogTarget, "批量导入跳过一条: {}", task.error().display());
    }
    return out;
}

// Values are written as given, without the trimming that create does. Columns are chosen by which
// options are present, and each column set below must also appear in the builder's list.
Result<void> update(database::Database& db, std::int64_t id, const UpdateProjectTaskInput& input) {
    database::UpdateBuilder builder("project_tasks", "id",
                                    {"updated_at", "name", "command", "cwd", "env_json", "port_hint", "display_order"});
    // Being set unconditionally, this keeps the statement from having an empty SET list, so an
    // input with no fields still updates the time and can still report a missing id.
    builder.set_expression("updated_at", "datetime('now', 'localtime')");
    if (input.name) builder.set("name", *input.name);
    if (input.command) builder.set("command", *input.command);
    if (input.cwd) builder.set("cwd", *input.cwd);
    if (input.env) builder.set("env_json", env_text(*input.env));
    if (input.port_hint) builder.set("port_hint", static_cast<std::int64_t>(*input.port_hint));
    if (input.display_order) builder.set("display_order", static_cast<std::int64_t>(*input.display_order));
    auto conn = TRY(database::lock_conn(db.main()));
    if (TRY(builder.run(conn.conn(), std::to_string(id))) == 0) return std::unexpected(task_missing(id));
    return {};
}

// Deleting an id that does not exist succeeds, in contrast to update, which answers with NotFound.
Result<void> delete_row(database::Database& db, std::int64_t id) {
    auto conn = TRY(database::lock_conn(db.main()));
    TRY(conn->execute("DELETE FROM project_tasks WHERE id = ?1", id));
    return {};
}

// Only project_tasks is touched; the project's row in project_task_ui_state stays.
Result<void> delete_project_rows(database::Database& db, const std::string& project_path) {
    auto conn = TRY(database::lock_conn(db.main()));
    TRY(conn->execute("DELETE FROM project_tasks WHERE project_path = ?1", project_path));
    return {};
}

// Failing to get the lock is the only error that leaves this function. A failed prepare, bind,
// step or column read returns the default state built first, which carries the requested path.
Result<ProjectTaskUiState> get_ui_state(database::Database& db, const std::string& project_path) {
    ProjectTaskUiState state{project_path, false, false};
    auto conn = TRY(database::lock_conn(db.main()));
    auto stmt = conn->prepare("SELECT project_path, is_folded, is_pinned FROM project_task_ui_state WHERE project_path = ?1");
    if (!stmt || !stmt->bind(1, project_path) || !stmt->step().value_or(false)) return state;
    auto folded = stmt->get_i64(1);
    auto pinned = stmt->get_i64(2);
    auto path = stmt->get_text(0);
    if (!folded || !pinned || !path) return state;
    return ProjectTaskUiState{*path, *folded != 0, *pinned != 0};
}

// Both flags are overwritten on each call, so a caller that changes one must pass the current
// value of the other.
Result<void> set_ui_state(database::Database& db, const std::string& project_path, bool is_folded, bool is_pinned) {
    auto conn = TRY(database::lock_conn(db.main()));
    // The first call for a project inserts its row and later calls update it. The excluded prefix
    // names the values the insert tried to write, so they need not be bound twice.
    TRY(conn->execute(
        "INSERT INTO project_task_ui_state (project_path, is_folded, is_pinned, updated_at)"
        " VALUES (?1, ?2, ?3, datetime('now', 'localtime')) ON CONFLICT(project_path) DO UPDATE SET"
        " is_folded = excluded.is_folded, is_pinned = excluded.is_pinned, updated_at = excluded.updated_at",
        project_path, static_cast<std::int64_t>(is_folded), static_cast<std::int64_t>(is_pinned)));
    return {};
}

Result<ArtifactDirResult> resolve_artifact_dir(database::Database& db, std::int64_t task_id) {
    return artifact_dir_of(TRY(get_by_id(db, task_id)));
}

}  // namespace tarnlex::project_task
