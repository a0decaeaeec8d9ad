#pragma once
// The high-water mark of each month's usage per tool in `monthly_usage_snapshot`, so a month
// whose transcripts are gone never drops out of the statistics: every computed month is raised
// into the table (a row of an older counting version is replaced), then every stored month is
// merged back into the overview.
#include <string>

#include "core/error.h"
#include "quotas/token_stats.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::quotas {

// Writes the overview's non-empty months for the provider ("claude-code" or "codex"), reads the
// provider's stored months back and merges them: each month and each total becomes the larger of
// the computed and the stored value. On error the overview is unchanged (months written before
// the failure stay written); nothing but the months and the five totals is touched.
Fallible<void> monthly_snapshot(database::Database& db, const std::string& provider_id, TokenStatsOverview& overview);

}  // namespace tarnlex::quotas
