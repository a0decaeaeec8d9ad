// Monthly snapshots on a real sessions.db: the high-water rule, the counting version, and the
// merge of stored months back into an overview.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "database/database.h"
#include "quotas/monthly_snapshot.h"
#include "support/temp_dir.h"
#include "support/migrated_database.h"

namespace tarnlex::quotas {
namespace {

// Each test gets its own migrated sessions.db in a fresh temp directory. A test seeds rows with
// exec, passes an overview to monthly_snapshot, then checks both sides of the call: the stored
// rows through rows, and the overview, which the call changes in place. dir is declared before db,
// so the fixture's database pointer is released before the directory object is destroyed.
class Snapshots : public ::testing::Test {
protected:
    tarnlex::testing::TempDir dir;
    std::shared_ptr<database::Database> db;

    void SetUp() override {
        auto opened = ::tarnlex::testing::open_migrated_database(dir / "sessions.db");
        ASSERT_TRUE(opened) << opened.error().display();
        db = *opened;
    }
    // An ASSERT in here returns from this helper only, so a seed that fails marks the test as
    // failed but its body still runs on. The guard ends with the call, which frees the connection
    // for the next user.
    void exec(const std::string& sql) {
        auto guard = database::lock_conn(db->main());
        ASSERT_TRUE(guard);
        ASSERT_TRUE((*guard)->exec(sql)) << sql;
    }
    // One string per stored month, in month order, so a single comparison covers values, order and
    // the absence of extra rows. The helper returns a value, which rules out ASSERT macros, hence
    // EXPECT. fmt prints a double in its shortest exact form, so a cost of 1.5 reads "1.5".
    std::vector<std::string> rows(const std::string& provider) {
        auto guard = database::lock_conn(db->main());
        auto stmt = (*guard)->prepare(
            "SELECT month, input_tokens, output_tokens, cache_read_tokens, cost_usd, algo_version FROM "
            "monthly_usage_snapshot WHERE provider_id = ?1 ORDER BY month");
        EXPECT_TRUE(stmt->bind(1, provider));
        std::vector<std::string> out;
        while (*stmt->step())
            out.push_back(fmt::format("{} {} {} {} {} v{}", *stmt->get_text(0), *stmt->get_i64(1), *stmt->get_i64(2),
                                      *stmt->get_i64(3), *stmt->get_f64(4), *stmt->get_i64(5)));
        return out;
    }
};

// The fields are filled by position: the literal 0 takes the slot between cost and cache reads,
// which these tests leave at zero.
MonthlyStat month(std::string name, std::uint64_t input, std::uint64_t output, double cost, std::uint64_t cache_read = 0) {
    return MonthlyStat{std::move(name), input, output, cost, 0, cache_read};
}

// Totals are summed from the months, so an overview starts out consistent with itself. Sessions
// and messages get fixed values unrelated to the months, which lets a test see that the merge
// leaves them alone. The months are moved only after the loop has read them.
TokenStatsOverview overview_of(std::vector<MonthlyStat> months) {
    TokenStatsOverview o;
    for (const auto& m : months) {
        o.total_input_tokens += m.input_tokens;
        o.total_output_tokens += m.output_tokens;
        o.total_cache_read_tokens += m.cache_read_tokens;
        o.total_cost_usd += m.cost_usd;
    }
    o.total_sessions = 3;
    o.total_messages = 9;
    o.monthly_stats = std::move(months);
    return o;
}

TEST_F(Snapshots, KeepsTheHighWaterMarkOfEveryMonth) {
    auto first = overview_of({month("2025-05", 100, 10, 1.5), month("2025-06", 50, 5, 0.5)});
    ASSERT_TRUE(monthly_snapshot(*db, "claude-code", first));
    EXPECT_EQ(rows("claude-code"), (std::vector<std::string>{"2025-05 100 10 0 1.5 v2", "2025-06 50 5 0 0.5 v2"}));

    // May's transcripts are gone and June was computed lower: the stored values stay and count.
    auto later = overview_of({month("2025-06", 40, 8, 0.4), month("2025-07", 7, 1, 0.1)});
    // The maximum is taken per column, not per row: June keeps input 50 over 40 and cost 0.5 over
    // 0.4, but its output rises from 5 to 8.
    ASSERT_TRUE(monthly_snapshot(*db, "claude-code", later));
    EXPECT_EQ(rows("claude-code"),
              (std::vector<std::string>{"2025-05 100 10 0 1.5 v2", "2025-06 50 8 0 0.5 v2", "2025-07 7 1 0 0.1 v2"}));
    std::vector<std::string> merged;
    for (const auto& m : later.monthly_stats) merged.push_back(fmt::format("{} {} {} {}", m.month, m.input_tokens, m.output_tokens, m.cost_usd));
    EXPECT_EQ(merged, (std::vector<std::string>{"2025-05 100 10 1.5", "2025-06 50 8 0.5", "2025-07 7 1 0.1"}));
    // The totals follow the merged months, not the 47 input tokens passed in: 100 + 50 + 7 = 157
    // here, and 10 + 8 + 1 = 19 for output.
    EXPECT_EQ(later.total_input_tokens, 157u);
    EXPECT_EQ(later.total_output_tokens, 19u);
    EXPECT_NEAR(later.total_cost_usd, 2.1, 1e-12);
    // Only the months and totals change.
    EXPECT_EQ(later.total_sessions, 3u);
    EXPECT_EQ(later.total_messages, 9u);
}

TEST_F(Snapshots, AnOlderCountingVersionIsReplacedAndCacheOnlyMonthsAreNotWritten) {
    // The seeded row is far higher than the computed month but carries version 1. Under the
    // high-water rule alone 9000 would stay; the older version makes the row give way to 10.
    exec("INSERT INTO monthly_usage_snapshot (month, provider_id, input_tokens, output_tokens, cost_usd, algo_version) "
         "VALUES ('2025-04', 'claude-code', 9000, 900, 90, 1)");
    auto o = overview_of({month("2025-04", 10, 1, 0.25), month("2025-05", 0, 0, 0, 5000)});
    ASSERT_TRUE(monthly_snapshot(*db, "claude-code", o));
    EXPECT_EQ(rows("claude-code"), (std::vector<std::string>{"2025-04 10 1 0 0.25 v2"}));
    // The cache-only month is still in the overview, as computed.
    ASSERT_EQ(o.monthly_stats.size(), 2u);
    EXPECT_EQ(o.monthly_stats[1].cache_read_tokens, 5000u);
}

TEST_F(Snapshots, ProvidersStayApartAndIntegerCostsReadAsDoubles) {
    exec("INSERT INTO monthly_usage_snapshot (month, provider_id, input_tokens, output_tokens, cost_usd, algo_version) "
         "VALUES ('2024-12', 'codex', 500, 50, 3, 2)");
    // The only stored month belongs to the other provider, so one month in must still be one month
    // out.
    auto claude = overview_of({month("2025-01", 1, 1, 0.01)});
    ASSERT_TRUE(monthly_snapshot(*db, "claude-code", claude));
    ASSERT_EQ(claude.monthly_stats.size(), 1u);  // the Codex month is not Claude's

    // With nothing computed, the month and the totals can come only from the stored row.
    auto codex = overview_of({});
    ASSERT_TRUE(monthly_snapshot(*db, "codex", codex));
    ASSERT_EQ(codex.monthly_stats.size(), 1u);
    EXPECT_EQ(codex.monthly_stats[0].month, "2024-12");
    EXPECT_EQ(codex.monthly_stats[0].cost_usd, 3.0);
    EXPECT_EQ(codex.total_cost_usd, 3.0);
    EXPECT_EQ(codex.total_input_tokens, 500u);
}

TEST_F(Snapshots, AFailureLeavesTheOverviewUnchanged) {
    // SQLite keeps text that is no number as text in an integer column, so the insert goes through
    // and the later snapshot call is what fails.
    exec("INSERT INTO monthly_usage_snapshot (month, provider_id, input_tokens, cost_usd) VALUES ('2025-02', 'codex', 'many', 1)");
    auto o = overview_of({month("2025-03", 5, 5, 0.5)});
    // A copy, since the call works on the overview itself and a partly merged list would otherwise
    // go unnoticed.
    const auto before = o.monthly_stats;
    auto result = monthly_snapshot(*db, "codex", o);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("数据库错误: ")) << result.error();
    EXPECT_EQ(o.monthly_stats, before);
    EXPECT_EQ(o.total_input_tokens, 5u);
}

}  // namespace
}  // namespace tarnlex::quotas
