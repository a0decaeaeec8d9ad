/*
 * Runs at most one SQL statement per call on the sessions and recent_projects tables. Session
 * lists go through select_sessions and lock marks through returned_lock; the other writes lock the
 * main connection themselves and look at the changed-row count where the answer depends on it.
 * list_recent_projects alone uses the read connection. Each call takes its own lock and holds it
 * until its result is built.
 */
#include "sessions/session_edits.h"

#include <fmt/format.h>

#include "core/record_type_of.h"
#include "core/say.h"
#include "sessions/session_store.h"

namespace tarnlex::sessions {

namespace {

// where_and_order is pasted into the SQL text, so callers pass literals only, and a value goes in
// as ?1 through param. When param is none the text must not use ?1, which SQLite would read as
// NULL.
Result<std::vector<Session>> select_sessions(database::ConnectionHandle& handle, std::string_view where_and_order,
                                             const std::optional<std::string>& param) {
    auto guard = TRY(database::lock_conn(handle));
    // Declared after the guard, so the statement is destroyed before the lock is released.
    auto stmt = TRY(guard->prepare(fmt::format("SELECT {} FROM sessions WHERE {}", database::kSessionColumns, where_and_order)));
    if (param) TRY(stmt.bind(1, *param));
    std::vector<Session> out;
    while (TRY(stmt.step())) out.push_back(TRY(database::session_from_row(stmt)));
    return out;
}

// Both lock statements number the id ?1 and the mark ?2, so one binding order serves them.
// RETURNING hands back the mark as stored after the update, which saves a second read; no returned
// row means that no row had the id. Trashed rows match as well.
Result<bool> returned_lock(database::Database& db, std::string_view sql, const std::string& id,
                           std::optional<std::int64_t> locked) {
    auto guard = TRY(database::lock_conn(db.main()));
    auto stmt = TRY(guard->prepare(sql));
    TRY(stmt.bind(1, id));
    if (locked) TRY(stmt.bind(2, *locked));
    if (!TRY(stmt.step())) return std::unexpected(session_not_found(id));
    return stmt.get_bool(0);
}

}  // namespace

Result<std::vector<Session>> list_sessions_by_provider(database::Database& db, const std::string& provider_id) {
    return select_sessions(db.main(), "provider_id = ?1 AND deleted_at IS NULL ORDER BY is_favorite DESC, updated_at DESC",
                           provider_id);
}

Result<std::vector<Session>> list_trashed_sessions(database::Database& db) {
    return select_sessions(db.main(), "deleted_at IS NOT NULL ORDER BY deleted_at DESC", std::nullopt);
}

Result<std::vector<Session>> list_folder_sessions(database::Database& db, const std::string& project_path) {
    return select_sessions(db.main(), "project_path = ?1 AND deleted_at IS NULL ORDER BY updated_at DESC", project_path);
}

Result<std::int64_t> count_trashed_sessions(database::Database& db) {
    auto guard = TRY(database::lock_conn(db.main()));
    auto stmt = TRY(guard->prepare("SELECT COUNT(*) FROM sessions WHERE deleted_at IS NOT NULL"));
    TRY(stmt.step());
    return stmt.get_i64(0);
}

// updated_at is left alone, so the session returns to its earlier place in lists sorted by it.
Result<void> restore_session(database::Database& db, const std::string& id) {
    auto guard = TRY(database::lock_conn(db.main()));
    TRY(guard->execute("UPDATE sessions SET deleted_at = NULL WHERE id = ?1", id));
    return {};
}

Result<bool> toggle_session_lock(database::Database& db, const std::string& id) {
    // The flip happens inside the statement, 0 to 1 and 1 to 0, so it does not depend on a mark
    // read earlier.
    return returned_lock(db, "UPDATE sessions SET is_locked = 1 - is_locked WHERE id = ?1 RETURNING is_locked", id,
                         std::nullopt);
}

Result<bool> set_session_lock(database::Database& db, const std::string& id, bool locked) {
    return returned_lock(db, "UPDATE sessions SET is_locked = ?2 WHERE id = ?1 RETURNING is_locked", id,
                         std::int64_t{locked ? 1 : 0});
}

Result<void> set_session_model(database::Database& db, const std::string& id, const std::string& model) {
    auto guard = TRY(database::lock_conn(db.main()));
    TRY(guard->execute("UPDATE sessions SET model = ?1 WHERE id = ?2", model, id));
    return {};
}

Result<void> touch_session(database::Database& db, const std::string& id) {
    auto guard = TRY(database::lock_conn(db.main()));
    auto changed = TRY(guard->execute("UPDATE sessions SET updated_at = datetime('now', 'localtime') WHERE id = ?1", id));
    if (changed == 0) return std::unexpected(session_not_found(id));
    return {};
}

Result<bool> bind_session_cli_id_if_null(database::Database& db, const std::string& id, const std::string& cli_id,
                                         const std::string& origin) {
    auto guard = TRY(database::lock_conn(db.main()));
    // The IS NULL test and the write are one statement, so of two callers binding the same session
    // only the first succeeds. False covers both an already bound session and an unknown id.
    auto changed = TRY(guard->execute(
        "UPDATE sessions SET claude_session_id = ?1, cli_id_origin = ?2, binding_state = 'bound' WHERE id = ?3 AND "
        "claude_session_id IS NULL",
        cli_id, origin, id));
    return changed > 0;
}

Result<bool> update_session_title_if_default(database::Database& db, const std::string& id,
                                             const std::string& new_title) {
    auto guard = TRY(database::lock_conn(db.main()));
    // IS NOT also matches rows whose title_source is NULL; with <> the comparison would yield NULL
    // and skip them. The new source 'cli' is not 'user', so a later title from the tool can
    // replace this one.
    auto changed = TRY(guard->execute(
        "UPDATE sessions SET title = ?1, title_source = 'cli', updated_at = datetime('now', 'localtime') WHERE id = ?2 "
        "AND title_source IS NOT 'user' AND deleted_at IS NULL",
        new_title, id));
    return changed > 0;
}

Result<std::int64_t> delete_sessions_by_project(database::Database& db, const std::string& project_path) {
    // An empty path would otherwise trash every live session whose project_path is the empty
    // string.
    if (project_path.empty()) return std::unexpected(AppError::invalid_input(core::say("sessions.project_empty", "项目路径不能为空")));
    auto guard = TRY(database::lock_conn(db.main()));
    // Rows already in the trash keep their deletion time and stay out of the count: five rows with
    // two trashed give 3.
    return guard->execute(
        "UPDATE sessions SET deleted_at = datetime('now', 'localtime') WHERE project_path = ?1 AND deleted_at IS NULL",
        project_path);
}

nlohmann::ordered_json to_json(const RecentProject& p) { return core::record_json(p); }
core::RecordType record_type(const RecentProject*) { return core::record_type_of<RecentProject>("RecentProject"); }

Result<std::vector<RecentProject>> list_recent_projects(database::Database& db, const std::string& workspace_id) {
    auto guard = TRY(database::lock_read_conn(db.read()));
    // Kept prepared: an agent asks for it often, and parsing the statement cost more than its run.
    auto stmt = TRY(guard->prepare_cached(
        "SELECT path, last_used, use_count FROM recent_projects WHERE workspace_id = ?1 ORDER BY last_used DESC"));
    TRY(stmt->bind(1, workspace_id));
    std::vector<RecentProject> out;
    while (TRY(stmt->step())) out.push_back({TRY(stmt->get_text(0)), TRY(stmt->get_text(1)), TRY(stmt->get_i64(2))});
    return out;
}

Result<void> add_recent_project(database::Database& db, const std::string& path, const std::string& workspace_id) {
    if (path.empty()) return std::unexpected(AppError::invalid_input(core::say("sessions.project_empty", "项目路径不能为空")));
    auto guard = TRY(database::lock_conn(db.main()));
    // A first use leaves last_used and use_count to the table's defaults. On a conflict use_count
    // reads the stored row, so 3 becomes 4. ON CONFLICT needs a unique index over exactly
    // workspace_id and path, or SQLite refuses the statement.
    TRY(guard->execute(
        "INSERT INTO recent_projects (workspace_id, path) VALUES (?1, ?2) ON CONFLICT(workspace_id, path) DO UPDATE "
        "SET last_used = datetime('now', 'localtime'), use_count = use_count + 1",
        workspace_id, path));
    return {};
}

}  // namespace tarnlex::sessions
