/*
 * Keeps each tool's detected version, custom path and enabled flag in the cli_tools table. Each
 * store method locks a connection, runs one statement and returns, with TRY passing on the first
 * error. The three writers are upserts on id that share a row but leave each other's columns
 * alone, so they can run in any order for a tool. list_cli_tools uses the reading connection, the
 * other methods the main one.
 */
#include "providers/sqlite_tool_store.h"

#include "database/database.h"
#include "database/row_fields.h"

namespace tarnlex::providers {
namespace {

constexpr std::string_view kGetCustomPath = "SELECT custom_path FROM cli_tools WHERE id = ?1";
constexpr std::string_view kListCustomPaths =
    "SELECT id, custom_path FROM cli_tools WHERE custom_path IS NOT NULL AND custom_path != ''";
// display_name and executable are written only when the row is new; on conflict they keep their
// stored values, as do custom_path and is_enabled. The version is overwritten even when the new
// detection has none.
constexpr std::string_view kRecordDetected =
    "INSERT INTO cli_tools (id, display_name, executable, version, last_detected_at, updated_at)\n"
    "         VALUES (?1, ?2, ?3, ?4, datetime('now', 'localtime'), datetime('now', 'localtime'))\n"
    "         ON CONFLICT(id) DO UPDATE SET\n"
    "             version = ?4,\n"
    "             last_detected_at = datetime('now', 'localtime'),\n"
    "             updated_at = datetime('now', 'localtime')";
constexpr std::string_view kUpsertCustomPath =
    "INSERT INTO cli_tools (id, display_name, executable, custom_path, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, datetime('now', 'localtime')) "
    "ON CONFLICT(id) DO UPDATE SET custom_path = ?4, updated_at = datetime('now', 'localtime')";
// A tool that was never detected can be switched too: the insert creates its row without naming a
// version or detection time.
constexpr std::string_view kUpsertEnabled =
    "INSERT INTO cli_tools (id, display_name, executable, is_enabled, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, datetime('now', 'localtime')) "
    "ON CONFLICT(id) DO UPDATE SET is_enabled = ?4, updated_at = datetime('now', 'localtime')";
constexpr std::string_view kEnabledFlag = "SELECT is_enabled FROM cli_tools WHERE id = ?1";

}  // namespace

// Names the CliToolRow members, with their columns, that take part in the typed select and
// read_row. The unnamed pointer only picks the overload by row type and is never dereferenced.
constexpr auto fields_of(const CliToolRow*) {
    using database::sql::column;
    return std::tuple{column("id", &CliToolRow::id), column("version", &CliToolRow::version),
                      column("last_detected_at", &CliToolRow::last_detected_at)};
}

std::map<std::string, std::string> custom_paths_or_empty(ToolStore& store) {
    auto paths = store.list_custom_paths();
    // A failed read is treated as having no custom paths; a caller that must tell the two apart
    // needs list_custom_paths itself.
    return paths ? std::move(*paths) : std::map<std::string, std::string>{};
}

Result<std::optional<std::string>> SqliteToolStore::get_tool_custom_path(const std::string& id) {
    // The guard is declared before the statement, so the statement is destroyed first, while the
    // connection is still locked.
    auto guard = TRY(database::lock_conn(db_->main()));
    auto stmt = TRY(guard->prepare(kGetCustomPath));
    TRY(stmt.bind(1, id));
    // No row, NULL and "" all mean no custom path.
    if (!TRY(stmt.step()) || stmt.column_type(0) == database::sql::ColumnType::Null)
        return std::optional<std::string>{};
    std::string path = TRY(stmt.get_text(0));
    if (path.empty()) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(path));
}

Result<std::map<std::string, std::string>> SqliteToolStore::list_custom_paths() {
    auto guard = TRY(database::lock_conn(db_->main()));
    auto stmt = TRY(guard->prepare(kListCustomPaths));
    std::map<std::string, std::string> out;
    // An error partway through returns the error, not the rows gathered so far.
    while (TRY(stmt.step())) {
        auto id = TRY(stmt.get_text(0));
        out[std::move(id)] = TRY(stmt.get_text(1));
    }
    return out;
}

Result<void> SqliteToolStore::record_detected_tool(const std::string& id, const std::string& display_name,
                                                   const std::string& executable,
                                                   const std::optional<std::string>& version) {
    auto guard = TRY(database::lock_conn(db_->main()));
    TRY(guard->execute(kRecordDetected, id, display_name, executable, version));
    return {};
}

Result<void> SqliteToolStore::upsert_tool_custom_path(const std::string& id, const std::string& display_name,
                                                      const std::string& executable,
                                                      const std::optional<std::string>& custom_path) {
    // An empty path is stored as none, so a caller can clear the path either way, and the row
    // itself stays.
    std::optional<std::string> value = custom_path && !custom_path->empty() ? custom_path : std::nullopt;
    auto guard = TRY(database::lock_conn(db_->main()));
    TRY(guard->execute(kUpsertCustomPath, id, display_name, executable, value));
    return {};
}

Result<void> SqliteToolStore::upsert_tool_enabled(const std::string& id, const std::string& display_name,
                                                  const std::string& executable, bool enabled) {
    auto guard = TRY(database::lock_conn(db_->main()));
    TRY(guard->execute(kUpsertEnabled, id, display_name, executable, std::int64_t{enabled ? 1 : 0}));
    return {};
}

Result<std::vector<CliToolRow>> SqliteToolStore::list_cli_tools() {
    // On the reading connection: a background detection writing its rows does not hold it up.
    auto guard = TRY(database::lock_read_conn(db_->read()));
    auto stmt = TRY(guard->prepare(database::sql::select<CliToolRow>("FROM cli_tools")));
    std::vector<CliToolRow> out;
    while (TRY(stmt.step())) out.push_back(TRY(database::sql::read_row<CliToolRow>(stmt)));
    return out;
}

Result<std::optional<bool>> SqliteToolStore::tool_enabled_flag(const std::string& id) {
    auto guard = TRY(database::lock_conn(db_->main()));
    auto stmt = TRY(guard->prepare(kEnabledFlag));
    TRY(stmt.bind(1, id));
    // No row gives none, a row with NULL counts as enabled, and otherwise 0 is false and any other
    // number is true.
    if (!TRY(stmt.step())) return std::optional<bool>{};
    if (stmt.column_type(0) == database::sql::ColumnType::Null) return std::optional<bool>(true);
    return std::optional<bool>(TRY(stmt.get_i64(0)) != 0);
}

}  // namespace tarnlex::providers
