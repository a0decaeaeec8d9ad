#pragma once
// A migrated sessions.db in a fresh folder for the session store's tests.
#include <memory>
#include <string>

#include "database/database.h"
#include "support/temp_dir.h"

namespace tarnlex::sessions::testing {

class SessionsDb {
public:
    SessionsDb();
    database::Database& db() { return *db_; }
    std::shared_ptr<database::Database> shared() { return db_; }
    const std::filesystem::path& dir() const { return dir_.path(); }
    // Runs SQL on the main connection; fails the test on error.
    void exec(const std::string& sql);
    // The first column of the first row as text ("NULL" when null, "<none>" without a row).
    std::string scalar(const std::string& sql);

private:
    tarnlex::testing::TempDir dir_;
    std::shared_ptr<database::Database> db_;
};

}  // namespace tarnlex::sessions::testing
