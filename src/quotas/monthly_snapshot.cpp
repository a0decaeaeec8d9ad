/*
 * Keeps a stored high-water mark of monthly usage per provider and folds it back into freshly
 * computed statistics. monthly_snapshot first writes the overview's months through the upsert,
 * then reads the provider's stored months and merges them into the same overview. Months whose
 * source data has since shrunk or vanished therefore keep their earlier figures.
 */
#include "quotas/monthly_snapshot.h"

#include <cmath>
#include <map>

#include "database/database.h"
#include "quotas/limits.h"

namespace tarnlex::quotas {
namespace {

// One row per month and provider. A row from an older algo_version is replaced outright, since its
// figures are not comparable; otherwise each column keeps its larger value. With 500 stored and
// 300 new, the same version keeps 500, and an older stored version gives way to 300.
constexpr const char* kSnapshotUpsert =
    "INSERT INTO monthly_usage_snapshot (month, provider_id, input_tokens, output_tokens, cache_creation_tokens, "
    "cache_read_tokens, cost_usd, algo_version, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
    "datetime('now', 'localtime')) "
    "ON CONFLICT(month, provider_id) DO UPDATE SET "
    "input_tokens = CASE WHEN monthly_usage_snapshot.algo_version < excluded.algo_version THEN excluded.input_tokens "
    "ELSE max(monthly_usage_snapshot.input_tokens, excluded.input_tokens) END, "
    "output_tokens = CASE WHEN monthly_usage_snapshot.algo_version < excluded.algo_version THEN excluded.output_tokens "
    "ELSE max(monthly_usage_snapshot.output_tokens, excluded.output_tokens) END, "
    "cache_creation_tokens = CASE WHEN monthly_usage_snapshot.algo_version < excluded.algo_version THEN "
    "excluded.cache_creation_tokens ELSE max(monthly_usage_snapshot.cache_creation_tokens, "
    "excluded.cache_creation_tokens) END, "
    "cache_read_tokens = CASE WHEN monthly_usage_snapshot.algo_version < excluded.algo_version THEN "
    "excluded.cache_read_tokens ELSE max(monthly_usage_snapshot.cache_read_tokens, excluded.cache_read_tokens) END, "
    "cost_usd = CASE WHEN monthly_usage_snapshot.algo_version < excluded.algo_version THEN excluded.cost_usd "
    "ELSE max(monthly_usage_snapshot.cost_usd, excluded.cost_usd) END, "
    "algo_version = excluded.algo_version, updated_at = excluded.updated_at";

constexpr const char* kSnapshotRead =
    "SELECT month, input_tokens, output_tokens, cache_creation_tokens, cache_read_tokens, cost_usd "
    "FROM monthly_usage_snapshot WHERE provider_id = ?1 ORDER BY month ASC";

// Token counts live in INTEGER columns; counts past the signed range keep their bits.
std::int64_t as_stored(std::uint64_t count) { return static_cast<std::int64_t>(count); }

// The connection lock is held for one month's write and released on return, so other users of the
// connection can get in between months.
Result<void> write_month(database::Database& db, const std::string& provider_id, const MonthlyStat& m) {
    auto guard = TRY(database::lock_conn(db.main()));
    TRY(guard->execute(kSnapshotUpsert, m.month, provider_id, as_stored(m.input_tokens), as_stored(m.output_tokens),
                       as_stored(m.cache_creation_tokens), as_stored(m.cache_read_tokens), m.cost_usd,
                       limits::kSnapshotAlgoVersion));
    return {};
}

// Uses the read connection under its own lock. Any failing step or column returns the error, not a
// partial list.
Result<std::vector<MonthlyStat>> read_months(database::Database& db, const std::string& provider_id) {
    auto guard = TRY(database::lock_read_conn(db.read()));
    auto stmt = TRY(guard->prepare(kSnapshotRead));
    TRY(stmt.bind(1, provider_id));
    std::vector<MonthlyStat> rows;
    while (TRY(stmt.step())) {
        MonthlyStat row;
        row.month = TRY(stmt.get_text(0));
        // Casting back undoes as_stored, so counts past the signed range come out as they went in.
        row.input_tokens = static_cast<std::uint64_t>(TRY(stmt.get_i64(1)));
        row.output_tokens = static_cast<std::uint64_t>(TRY(stmt.get_i64(2)));
        row.cache_creation_tokens = static_cast<std::uint64_t>(TRY(stmt.get_i64(3)));
        row.cache_read_tokens = static_cast<std::uint64_t>(TRY(stmt.get_i64(4)));
        row.cost_usd = TRY(stmt.get_f64(5));  // INTEGER costs are read as doubles
        rows.push_back(std::move(row));
    }
    return rows;
}

// Builds the union of computed and stored months, taking the larger value column by column, so one
// month can mix figures from both sides.
void merge_months(TokenStatsOverview& overview, const std::vector<MonthlyStat>& stored) {
    std::map<std::string, MonthlyStat> months;
    for (auto& m : overview.monthly_stats) months.emplace(m.month, std::move(m));
    for (const auto& s : stored) {
        // Creates an entry for a month that only the store knows, which is why its name is set
        // next.
        auto& m = months[s.month];
        m.month = s.month;
        m.input_tokens = std::max(m.input_tokens, s.input_tokens);
        m.output_tokens = std::max(m.output_tokens, s.output_tokens);
        m.cache_creation_tokens = std::max(m.cache_creation_tokens, s.cache_creation_tokens);
        m.cache_read_tokens = std::max(m.cache_read_tokens, s.cache_read_tokens);
        m.cost_usd = std::fmax(m.cost_usd, s.cost_usd);  // a NaN on one side gives the other
    }
    overview.monthly_stats.clear();
    MonthlyStat sum;
    // The map iterates in key order, so the list is rebuilt with months ascending whatever order
    // it came in.
    for (auto& [month, m] : months) {
        sum.input_tokens += m.input_tokens;
        sum.output_tokens += m.output_tokens;
        sum.cache_creation_tokens += m.cache_creation_tokens;
        sum.cache_read_tokens += m.cache_read_tokens;
        sum.cost_usd += m.cost_usd;
        overview.monthly_stats.push_back(std::move(m));
    }
    // Totals are only ever raised: a total of 900 against months summing to 1100 becomes 1100,
    // while a larger total stays. A NaN cost sum compares false and leaves the total cost alone.
    overview.total_input_tokens = std::max(overview.total_input_tokens, sum.input_tokens);
    overview.total_output_tokens = std::max(overview.total_output_tokens, sum.output_tokens);
    overview.total_cache_creation_tokens = std::max(overview.total_cache_creation_tokens, sum.cache_creation_tokens);
    overview.total_cache_read_tokens = std::max(overview.total_cache_read_tokens, sum.cache_read_tokens);
    overview.total_cost_usd = std::max(overview.total_cost_usd, sum.cost_usd);
}

}  // namespace

Fallible<void> monthly_snapshot(database::Database& db, const std::string& provider_id, TokenStatsOverview& overview) {
    for (const auto& m : overview.monthly_stats) {
        // A month of cache tokens alone is not worth a row; a NaN cost counts as usage.
        if (m.input_tokens == 0 && m.output_tokens == 0 && m.cost_usd == 0) continue;
        // A failed write returns at once, with the overview not yet merged.
        TRY_MSG(write_month(db, provider_id, m));
    }
    // Reading after writing means the merge already sees this run's months. Months skipped above
    // are not written, but they stay in the overview.
    merge_months(overview, TRY_MSG(read_months(db, provider_id)));
    return {};
}

}  // namespace tarnlex::quotas
