#pragma once
// The quota monitor as the profiles area sees it (api_config::QuotaServices), and the periodic
// pass: installed once at start-up.
#include <cstdint>
#include <memory>

#include "api_config/quota_services.h"
#include "startup/periodic_jobs.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::quota_monitor {

struct Monitor;

std::shared_ptr<api_config::QuotaServices> make_quota_services();
// Installs the services for the process.
void install_quota_services();

// `lib::quota_monitor_loop`: the due-probe pass 120 s after start and 60 s after each pass; every
// 1440th pass also purges notices older than 30 days.
startup::PeriodicJob quota_monitor_job(std::shared_ptr<database::Database> db);
// One turn of that job (counter: passes so far, this one included).
void quota_monitor_pass(database::Database& db, std::uint64_t counter, Monitor& monitor);

}  // namespace tarnlex::quota_monitor
