#pragma once
// A new database for a test, as Database::open leaves a new file, copied from one this test program
// migrated once: migrating a new file runs every step of the schema's history (about 35 ms of CPU),
// and the suite opened some 800 new databases. The schema's own tests (tests/database) migrate
// their files themselves.
#include <filesystem>
#include <memory>

#include "core/error.h"
#include "database/database.h"

namespace tarnlex::testing {

// Opens the database at path; a path with no file yet gets the program's migrated copy first.
Result<std::shared_ptr<database::Database>> open_migrated_database(const std::filesystem::path& path);

}  // namespace tarnlex::testing
