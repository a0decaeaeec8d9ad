/*
 * Opens a migrated database in a temporary folder and gives tests two ways in: the tool store, and
 * raw SQL run on the main connection under its lock. A failure to open, lock or prepare throws, so
 * a broken set-up ends the test.
 */
#include "providers/test_db.h"
#include "support/migrated_database.h"

#include <stdexcept>

namespace tarnlex::testing {

ToolsDb::ToolsDb() {
    auto opened = ::tarnlex::testing::open_migrated_database(dir_ / "sessions.db");
    if (!opened) throw std::runtime_error(opened.error().display());
    db = *opened;
    store = std::make_shared<providers::SqliteToolStore>(db);
}

void ToolsDb::exec(const std::string& sql) {
    auto guard = database::lock_conn(db->main());
    if (!guard || !(*guard)->exec(sql)) throw std::runtime_error("exec failed: " + sql);
}

std::optional<std::string> ToolsDb::query(const std::string& sql) {
    auto guard = database::lock_conn(db->main());
    if (!guard) throw std::runtime_error(guard.error().display());
    auto stmt = (*guard)->prepare(sql);
    if (!stmt) throw std::runtime_error(stmt.error().display());
    auto row = stmt->step();
    // No row and SQL NULL both give none; a test that must see NULL itself selects "x IS NULL" and
    // gets "1".
    if (!row || !*row || stmt->column_type(0) == database::sql::ColumnType::Null) return std::nullopt;
    if (stmt->column_type(0) == database::sql::ColumnType::Integer) return std::to_string(*stmt->get_i64(0));
    return *stmt->get_text(0);
}

}  // namespace tarnlex::testing
