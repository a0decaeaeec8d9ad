#pragma once
// The periodic purge of the data store: trashed local sessions past their age and old MCP audit
// rows. Only rows go; files stay.
#include <memory>

#include "startup/periodic_jobs.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::startup {

// One pass of the hourly clean-up: trashed local sessions past their age, then old audit rows.
void auto_clean_trash_pass(database::Database& db);

// `startup::auto_clean_trash` as a job of the periodic-job frame.
PeriodicJob auto_clean_trash_job(std::shared_ptr<database::Database> db);

}  // namespace tarnlex::startup
