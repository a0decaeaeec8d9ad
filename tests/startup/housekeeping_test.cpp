/*
 * These tests run the housekeeping code against a freshly migrated database in a temporary
 * directory. Rows are inserted with plain SQL, the clean-up job or the stale-session pass runs,
 * and the remaining rows are read back. OnePassClock replaces real waiting, so the hourly job
 * finishes at once.
 */
#include <gtest/gtest.h>

#include "database/database.h"
#include "startup/housekeeping.h"
#include "startup/stale_sessions.h"
#include "support/temp_dir.h"
#include "support/migrated_database.h"

using namespace tarnlex;
using namespace tarnlex::startup;
using namespace std::chrono_literals;
using tarnlex::testing::read_file;
using tarnlex::testing::ScopedEnv;
using tarnlex::testing::TempDir;

namespace {

// Records each requested sleep and returns true for the first and false for the second, which
// makes run_periodic_job stop after two sleeps.
class OnePassClock final : public JobClock {
public:
    bool sleep_for(std::chrono::seconds d) override {
        sleeps.push_back(d);
        return sleeps.size() == 1;
    }
    std::vector<std::chrono::seconds> sleeps;
};

std::shared_ptr<database::Database> open_db(const TempDir& dir) {
    auto db = ::tarnlex::testing::open_migrated_database(dir / "sessions.db");
    EXPECT_TRUE(db) << db.error().display();
    return *db;
}

// Returns void because ASSERT macros need that; a failure leaves only this helper, not the calling
// test. The connection lock is released on return, so the code under test can take it.
void exec(database::Database& db, const std::string& sql) {
    auto guard = database::lock_conn(db.main());
    ASSERT_TRUE(guard);
    auto r = guard->conn().exec(sql);
    ASSERT_TRUE(r) << r.error().display();
}

// Collects the first column in the order the rows arrive, so a query with several results needs
// ORDER BY for a stable comparison.
std::vector<std::string> ids(database::Database& db, const std::string& sql) {
    std::vector<std::string> out;
    auto guard = database::lock_conn(db.main());
    auto stmt = guard->conn().prepare(sql);
    EXPECT_TRUE(stmt);
    while (*stmt->step()) out.push_back(*stmt->get_text(0));
    return out;
}

}  // namespace

// The rows sit ten minutes either side of the limits: a session trashed 6 days 23 h 50 min ago
// stays, one trashed 7 days 10 min ago goes, and audit rows do the same around 30 days. The times
// are local, so a purge comparing in UTC would miss these margins in most time zones. The remote
// session stays despite its 30 days.
TEST(Housekeeping, TrashAndAuditPurgesKeepRowsJustInsideTheirAgesOnTheHourlyClock) {
    TempDir dir;
    auto db = open_db(dir);
    exec(*db,
         "INSERT INTO sessions (id, status, deleted_at, workspace_id) VALUES"
         " ('inside', 'closed', datetime('now', 'localtime', '-7 days', '+10 minutes'), 'local'),"
         " ('outside', 'closed', datetime('now', 'localtime', '-7 days', '-10 minutes'), 'local'),"
         " ('eight-days', 'closed', datetime('now', 'localtime', '-8 days'), 'local'),"
         " ('remote-old', 'closed', datetime('now', 'localtime', '-30 days'), 'remote:h1'),"
         " ('not-trashed', 'closed', NULL, 'local');"
         "INSERT INTO mcp_audit_log (ts, source, tool, result) VALUES"
         " (datetime('now', 'localtime', '-30 days', '+10 minutes'), 's', 'inside', 'ok'),"
         " (datetime('now', 'localtime', '-30 days', '-10 minutes'), 's', 'outside', 'ok');");

    OnePassClock clock;
    run_periodic_job(auto_clean_trash_job(db), clock);
    EXPECT_EQ(clock.sleeps, (std::vector<std::chrono::seconds>{3600s, 3600s}));
    EXPECT_EQ(ids(*db, "SELECT id FROM sessions ORDER BY id"),
              (std::vector<std::string>{"inside", "not-trashed", "remote-old"}));
    EXPECT_EQ(ids(*db, "SELECT tool FROM mcp_audit_log"), (std::vector<std::string>{"inside"}));
}

TEST(Housekeeping, SessionsLeftActiveAreClosedAndCounted) {
    TempDir dir;
    ScopedEnv log_dir("TARNLEX_LOG_DIR", (dir / "logs").c_str());
    auto db = open_db(dir);
    exec(*db, "INSERT INTO sessions (id, status) VALUES ('a', 'active'), ('b', 'active'), ('c', 'active'), ('d', 'closed')");
    EXPECT_EQ(close_stale_sessions(*db), 3);
    EXPECT_TRUE(ids(*db, "SELECT id FROM sessions WHERE status = 'active'").empty());
    EXPECT_NE(read_file(dir / "logs" / "tarnlex-startup.log").find("已将 3 个残留 active 会话标记为 closed"), std::string::npos);
    // A second pass finds nothing active, so the count covers only rows changed by that call.
    EXPECT_EQ(close_stale_sessions(*db), 0);
}
