#pragma once
// Helpers shared by the data store tests: a migrated database in a fresh folder, raw SQL
// shortcuts and the schema dump compared with the fixture.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "database/database.h"
#include "database/sqlite.h"
#include "support/temp_dir.h"

namespace tarnlex::database::testing {

// A migrated sessions.db under a temp folder, with its Database handle.
struct TestDb {
    tarnlex::testing::TempDir dir;
    std::shared_ptr<Database> db;

    TestDb();
    std::filesystem::path path() const { return dir / "sessions.db"; }
    // Runs SQL on the main connection; fails the test on error.
    void exec(const std::string& sql);
    // The first column of the first row as text ("NULL" when null, "<none>" without a row).
    std::string scalar(const std::string& sql);
};

// Opens a bare read-write connection (no migration, no fsync) to path.
sql::Connection open_raw(const std::filesystem::path& path);
void exec_raw(sql::Connection& conn, const std::string& sql);
std::string scalar_raw(sql::Connection& conn, const std::string& sql);
// Tables, columns, indexes and the seeded rows in the fixture's line format.
std::string dump_schema(sql::Connection& conn);
// Every row of every table, for comparing two end states.
std::string dump_data(sql::Connection& conn);

}  // namespace tarnlex::database::testing
