// The database handle: opening, the two connections and their locks, poisoning, the
// single-connection fallback, locks not waited for, and writers and a reader at once.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/db_test_util.h"
#include "database/schema.h"
#include "database/settings.h"
#include "support/db_probe.h"

namespace tarnlex::database {
namespace {

using testing::TestDb;

TEST(DatabaseHandle, OpenCreatesAMigratedWalFileWithTwoConnections) {
    TestDb t;
    ASSERT_TRUE(t.db);
    EXPECT_TRUE(std::filesystem::exists(t.path()));
    EXPECT_EQ(t.db->path(), t.path());
    EXPECT_FALSE(t.db->single_connection());
    EXPECT_EQ(t.scalar("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(t.scalar("PRAGMA user_version"), "55");

    // The read connection sees committed writes and cannot write.
    ASSERT_TRUE(upsert_setting(t.db->main(), "k", "v"));
    auto read = lock_read_conn(t.db->read());
    ASSERT_TRUE(read);
    EXPECT_EQ(testing::scalar_raw(read->conn(), "SELECT value FROM settings WHERE key = 'k'"), "v");
    auto write = read->conn().exec("INSERT INTO settings (key, value) VALUES ('x', 'y')");
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().kind(), AppError::Kind::Database);
}

TEST(DatabaseHandle, UnopenableFileFailsTheOpen) {
    tarnlex::testing::TempDir dir;
    auto opened = Database::open(dir / "missing-folder" / "sessions.db");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), AppError::Kind::Database);
}

TEST(DatabaseHandle, HolderThatFailsPoisonsOnlyItsOwnLock) {
    TestDb t;
    try {
        auto guard = lock_conn(t.db->main());
        ASSERT_TRUE(guard);
        throw std::runtime_error("body failed");
    } catch (const std::runtime_error&) {
    }
    auto main = lock_conn(t.db->main());
    ASSERT_FALSE(main);
    EXPECT_EQ(main.error().kind(), AppError::Kind::Custom);
    EXPECT_EQ(main.error().display(), "数据库锁已中毒: poisoned lock: another task failed inside");
    // The read side is untouched, and routines choose their own wording.
    EXPECT_TRUE(lock_read_conn(t.db->read()));
    auto listed = get_all_settings(*t.db, t.db->main());
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().display(), "数据库只读锁已中毒: poisoned lock: another task failed inside");
    // An ordinary early return does not poison.
    { auto guard = lock_read_conn(t.db->read()); }
    EXPECT_TRUE(lock_read_conn(t.db->read()));
}

TEST(DatabaseHandle, UnderANoWaitScopeALockHeldElsewhereFailsAtOnce) {
    TestDb t;
    std::optional<tarnlex::testing::HeldConnLock> held(std::in_place, t.db->main());
    {
        NoWaitScope outer;
        EXPECT_TRUE(lock_read_conn(t.db->read())) << "a free lock is taken";
        EXPECT_FALSE(outer.refused());
        {
            NoWaitScope inner;
            auto main = lock_conn(t.db->main());
            ASSERT_FALSE(main);
            EXPECT_EQ(main.error().display(), "数据库正忙");
            EXPECT_TRUE(inner.refused());
        }
        EXPECT_TRUE(outer.refused()) << "an inner scope's refusal is the outer's too";
    }
    // Once the scopes ended, this thread waits for the lock again.
    std::thread releaser([&] { held.reset(); });
    EXPECT_TRUE(lock_conn(t.db->main()));
    releaser.join();
}

// A shared read is one snapshot for the thread's reads, taken at its first read and ended with
// the scope: a commit made meanwhile is seen by the first read after it, never inside it.
TEST(DatabaseHandle, ASharedReadIsOneSnapshotThatEndsWithItsScope) {
    TestDb t;
    ASSERT_TRUE(set_setting(*t.db, t.db->main(), "a", "1"));
    auto read_a = [&] { return get_setting_raw(t.db->read(), "a").value_or(std::nullopt).value_or("?"); };
    {
        SharedRead shared(*t.db);
        {
            SharedRead inner(*t.db);
            EXPECT_EQ(read_a(), "1");
        }
        // Writes go on meanwhile on the main connection, and another thread's read waits or,
        // where it must not wait, is refused.
        std::thread other([&] {
            EXPECT_TRUE(set_setting(*t.db, t.db->main(), "a", "2"));
            NoWaitScope no_wait;
            EXPECT_FALSE(lock_read_conn(t.db->read()));
            EXPECT_TRUE(no_wait.refused());
        });
        other.join();
        EXPECT_EQ(read_a(), "1") << "the snapshot of the scope's first read";
    }
    EXPECT_EQ(read_a(), "2");
    // Without a read in it, a scope takes nothing: another thread's read needs no wait.
    SharedRead idle(*t.db);
    std::thread other([&] {
        NoWaitScope no_wait;
        EXPECT_TRUE(lock_read_conn(t.db->read()));
    });
    other.join();
}

TEST(DatabaseHandle, WithoutReadConnectionBothHandlesShareTheMainLock) {
    tarnlex::testing::TempDir dir;
    auto conn = testing::open_raw(dir / "sessions.db");
    ASSERT_TRUE(migrate_schema(conn));
    Database db(dir / "sessions.db", std::move(conn), std::nullopt);
    EXPECT_TRUE(db.single_connection());
    EXPECT_EQ(&db.read(), &db.main());
    ASSERT_TRUE(set_setting(db, db.main(), "a", "1"));
    auto all = get_all_settings(db, db.read());
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 2u);
}

// A kept statement is prepared once, comes back with its bindings cleared, and a lease dropped
// in the middle of its rows holds no read open: the next lease sees a later write.
TEST(DatabaseHandle, KeptStatementIsReusedClearedAndHoldsNoReadBetweenUses) {
    TestDb t;
    ASSERT_TRUE(upsert_setting(t.db->main(), "zz1", "1"));
    ASSERT_TRUE(upsert_setting(t.db->main(), "zz2", "2"));
    constexpr std::string_view kSql = "SELECT key FROM settings WHERE key >= ?1 ORDER BY key";
    auto read = lock_read_conn(t.db->read());
    ASSERT_TRUE(read);
    sql::Statement* first = nullptr;
    {
        auto lease = read->conn().prepare_cached(kSql);
        ASSERT_TRUE(lease);
        first = &**lease;
        ASSERT_TRUE((*lease)->bind(1, "zz1"));
        ASSERT_TRUE(*(*lease)->step());
        EXPECT_EQ(*(*lease)->get_text(0), "zz1");
    }
    ASSERT_TRUE(upsert_setting(t.db->main(), "zz3", "3"));
    auto again = read->conn().prepare_cached(kSql);
    ASSERT_TRUE(again);
    EXPECT_EQ(&**again, first);
    EXPECT_FALSE(*(*again)->step()) << "the binding of the last use was cleared (NULL matches nothing)";
    ASSERT_TRUE((*again)->reset());
    ASSERT_TRUE((*again)->bind(1, "zz2"));
    std::vector<std::string> keys;
    while (*(*again)->step()) keys.push_back(*(*again)->get_text(0));
    EXPECT_EQ(keys, (std::vector<std::string>{"zz2", "zz3"}));
}

// Two writers on the main connection and a reader on the read-only one: the callers never see
// "database is locked" (the lock and the busy time-out absorb contention).
TEST(DatabaseHandle, ConcurrentWritersAndReaderNeverSeeLockedErrors) {
    TestDb t;
    std::atomic<int> failures{0};
    std::atomic<bool> writers_done{false};
    std::string first_failure;
    std::mutex failure_mutex;
    auto note = [&](const AppError& e) {
        ++failures;
        std::lock_guard guard(failure_mutex);
        if (first_failure.empty()) first_failure = e.display();
    };
    constexpr int kWrites = 300;
    auto writer = [&](int id) {
        for (int i = 0; i < kWrites; ++i)
            if (auto r = upsert_setting(t.db->main(), fmt::format("w{}.{}", id, i), "v"); !r) note(r.error());
    };
    std::thread reader([&] {
        while (!writers_done) {
            auto r = get_all_settings(*t.db, t.db->read());
            if (!r) note(r.error());
        }
    });
    std::thread a(writer, 1), b(writer, 2);
    a.join();
    b.join();
    writers_done = true;
    reader.join();
    EXPECT_EQ(failures.load(), 0) << first_failure;
    EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM settings"), std::to_string(2 * kWrites + 1));
}

}  // namespace
}  // namespace tarnlex::database
