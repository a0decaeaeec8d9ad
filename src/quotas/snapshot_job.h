#pragma once
// The periodic monthly usage snapshot: keeps `monthly_usage_snapshot` current even when no window
// asks for statistics. Each failure is logged and the job goes on.
#include <memory>

#include "startup/periodic_jobs.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::quotas {

class ClaudeTokenStats;
class CodexTokenStats;

// One pass: Claude Code's cached statistics and their snapshot, then Codex's.
void snapshot_monthly_usage_pass(database::Database& db, ClaudeTokenStats& claude, CodexTokenStats& codex);

// `lib::snapshot_monthly_usage` for the periodic-job frame, over the process's statistics.
startup::PeriodicJob snapshot_monthly_usage_job(std::shared_ptr<database::Database> db);

}  // namespace tarnlex::quotas
