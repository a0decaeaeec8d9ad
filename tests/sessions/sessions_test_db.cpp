/*
 * Opens a migrated database in a temporary folder and runs SQL on its main connection, taking the
 * connection lock for each statement. A failed open throws from the constructor, exec reports
 * failures to the test, and scalar returns them as marker text.
 */
#include "sessions_test_db.h"
#include "support/migrated_database.h"

#include <gtest/gtest.h>

namespace tarnlex::sessions::testing {

SessionsDb::SessionsDb() {
    auto opened = ::tarnlex::testing::open_migrated_database(dir_ / "sessions.db");
    if (!opened) throw std::runtime_error(opened.error().display());
    db_ = *opened;
}

void SessionsDb::exec(const std::string& sql) {
    auto guard = database::lock_conn(db_->main());
    ASSERT_TRUE(guard);
    auto done = guard->conn().exec(sql);
    ASSERT_TRUE(done) << done.error().display();
}

std::string SessionsDb::scalar(const std::string& sql) {
    auto guard = database::lock_conn(db_->main());
    if (!guard) return "<lock>";
    auto stmt = guard->conn().prepare(sql);
    if (!stmt) return "<error: " + stmt.error().display() + ">";
    auto row = stmt->step();
    if (!row || !*row) return "<none>";
    auto text = stmt->get_optional_text(0);
    // A column that cannot be read as text is tried as an integer before giving up.
    if (!text) {
        auto number = stmt->get_i64(0);
        return number ? std::to_string(*number) : "<type>";
    }
    return *text ? **text : "NULL";
}

}  // namespace tarnlex::sessions::testing
