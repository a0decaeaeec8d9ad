// Texts kept from a snapshot's rows: given again while nothing counted was committed, made again
// after any write another connection or process commits, or the main connection's own.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "core/child_process.h"
#include "database/db_test_util.h"
#include "database/kept_texts.h"

namespace tarnlex::database {
namespace {

using namespace std::chrono_literals;
using testing::TestDb;

constexpr const char* kKey = "the-value";

// The settings row's value as this thread's shared read sees it: what the kept text is made from.
std::string value_in_snapshot(Database& db) {
    auto guard = lock_read_conn(db.read());
    EXPECT_TRUE(guard);
    return guard ? testing::scalar_raw(guard->conn(), "SELECT value FROM settings WHERE key = 'k'") : "";
}

// One call of a reader that keeps its text: the kept text if it is still good, else the value
// read now, kept.
std::string read_through(Database& db) {
    SharedRead read(db);
    auto look = db.kept_texts().look(db, kKey);
    if (look.kept) return look.kept->text;
    const std::string made = value_in_snapshot(db);
    if (look.mark) db.kept_texts().keep(kKey, *look.mark, std::make_shared<const KeptText>(KeptText{made, "\"" + made + "\""}));
    return made;
}

void write_in_another_process(const std::filesystem::path& file, const std::string& sql) {
    auto cmd = core::hidden_command("sqlite3");
    cmd.args = {"-cmd", ".timeout 10000", file.string(), sql};
    auto out = core::run_hidden(cmd, 60s);
    ASSERT_TRUE(out && out->exit_code == 0) << (out ? out->stderr_data : out.error().message);
}

TEST(KeptTexts, AKeptTextIsGivenAgainOnlyWhileNothingCountedWasCommitted) {
    struct Case {
        std::string name;
        std::function<void(TestDb&)> write;
        bool kept;
        bool main_held_at_look = false;
    };
    const std::string change = "UPDATE settings SET value = 'changed' WHERE key = 'k'";
    const std::vector<Case> cases = {
        {"nothing written", [](TestDb&) {}, true},
        {"nothing written, the main connection busy elsewhere", [](TestDb&) {}, true, true},
        {"the main connection's write", [&](TestDb& t) { t.exec(change); }, false},
        {"the main connection's write in a transaction", [&](TestDb& t) { t.exec("BEGIN; " + change + "; COMMIT"); }, false},
        {"a transaction of the main connection rolled back", [&](TestDb& t) { t.exec("BEGIN; " + change + "; ROLLBACK"); }, true},
        // Uncounted writes are those no kept text reads; this one writes the row the text is made
        // from only to show that the text was given again, not made.
        {"an uncounted write of the main connection",
         [&](TestDb& t) {
             sql::UncountedCommits uncounted;
             t.exec(change);
         },
         true},
        {"an uncounted write, looked at while the main connection is busy elsewhere",
         [&](TestDb& t) {
             sql::UncountedCommits uncounted;
             t.exec(change);
         },
         false, true},
        {"an uncounted write, then another connection's",
         [&](TestDb& t) {
             {
                 sql::UncountedCommits uncounted;
                 t.exec("INSERT INTO settings (key, value) VALUES ('other', 'x')");
             }
             auto raw = testing::open_raw(t.path());
             testing::exec_raw(raw, change);
         },
         false},
        {"another connection of this process",
         [&](TestDb& t) {
             auto raw = testing::open_raw(t.path());
             testing::exec_raw(raw, change);
         },
         false},
        {"another process", [&](TestDb& t) { write_in_another_process(t.path(), change); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestDb t;
        t.exec("INSERT INTO settings (key, value) VALUES ('k', 'v')");
        // Made, then given again, with the audit-like uncounted writes of a busy endpoint between.
        ASSERT_EQ(read_through(*t.db), "v");
        {
            sql::UncountedCommits uncounted;
            t.exec("INSERT INTO settings (key, value) VALUES ('audit-like', 'x')");
        }
        ASSERT_EQ(read_through(*t.db), "v");
        c.write(t);
        const std::string now = [&] {
            SharedRead read(*t.db);
            return value_in_snapshot(*t.db);
        }();
        std::string given;
        if (c.main_held_at_look) {
            std::promise<void> held, done;
            std::thread holder([&] {
                auto guard = lock_conn(t.db->main());
                held.set_value();
                done.get_future().wait();
            });
            held.get_future().wait();
            given = read_through(*t.db);
            done.set_value();
            holder.join();
        } else {
            given = read_through(*t.db);
        }
        EXPECT_EQ(given, c.kept ? "v" : now);
        // Once made again, the new text is the kept one.
        EXPECT_EQ(read_through(*t.db), given);
    }
}

TEST(KeptTexts, NothingIsKeptOutsideASharedReadNorUnderAnotherKey) {
    TestDb t;
    t.exec("INSERT INTO settings (key, value) VALUES ('k', 'v')");
    EXPECT_FALSE(t.db->kept_texts().look(*t.db, kKey).mark);
    ASSERT_EQ(read_through(*t.db), "v");
    SharedRead read(*t.db);
    const auto other = t.db->kept_texts().look(*t.db, "another-key");
    EXPECT_FALSE(other.kept);
    EXPECT_TRUE(other.mark);
}

}  // namespace
}  // namespace tarnlex::database
