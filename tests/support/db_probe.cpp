/*
 * Runs test SQL on the main connection under that connection's lock, and can keep a connection's
 * lock taken from a second thread. Both SQL helpers keep their guard until they return, so they
 * compete for the lock with a HeldConnLock alive on the same handle.
 */
#include "support/db_probe.h"

#include <gtest/gtest.h>

#include <chrono>

#include "database/database.h"
#include "database/sqlite.h"

namespace tarnlex::testing {

void exec_sql(database::Database& db, const std::string& sql) {
    auto guard = database::lock_conn(db.main());
    ASSERT_TRUE(guard);
    auto r = guard->conn().exec(sql);
    ASSERT_TRUE(r) << r.error().display();
}

std::string scalar_text(database::Database& db, const std::string& sql) {
    auto guard = database::lock_conn(db.main());
    auto st = guard->conn().prepare(sql);
    EXPECT_TRUE(st) << st.error().display();
    auto row = st->step();
    if (!row || !*row) return "<none>";
    if (st->column_type(0) == database::sql::ColumnType::Null) return "NULL";
    if (st->column_type(0) == database::sql::ColumnType::Integer) return std::to_string(*st->get_i64(0));
    return *st->get_text(0);
}

HeldConnLock::HeldConnLock(database::ConnectionHandle& handle) {
    std::promise<void> taken;
    auto taken_future = taken.get_future();
    holder_ = std::thread([&handle, taken = std::move(taken), released = release_.get_future()]() mutable {
        auto guard = database::lock_conn(handle);
        EXPECT_TRUE(guard);
        taken.set_value();
        // The guard is released when this wait ends, by the destructor's set_value or after a
        // minute.
        released.wait_for(std::chrono::minutes(1));
    });
    // Construction returns once the thread has reported the lock as taken, so the test's next line
    // already meets a held lock.
    EXPECT_EQ(taken_future.wait_for(std::chrono::minutes(1)), std::future_status::ready);
}

HeldConnLock::~HeldConnLock() {
    release_.set_value();
    holder_.join();
}

}  // namespace tarnlex::testing
