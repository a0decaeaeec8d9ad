#pragma once
// Clean-ups of the data store run by the start-up and the periodic jobs: sessions a previous run
// left active, trashed local sessions and old MCP audit rows. Only rows go; files stay.
#include <cstdint>
#include <memory>

#include "startup/periodic_jobs.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::startup {

// Marks the sessions a previous run left "active" as closed; the number changed (0 on failure).
std::int64_t close_stale_sessions(database::Database& db);

// One pass of the hourly clean-up: trashed local sessions past their age, then old audit rows.
void auto_clean_trash_pass(database::Database& db);

// `lib::auto_clean_trash` as a job of the periodic-job frame.
PeriodicJob auto_clean_trash_job(std::shared_ptr<database::Database> db);

}  // namespace tarnlex::startup
