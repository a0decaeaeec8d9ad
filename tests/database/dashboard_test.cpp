// Dashboard counters, the streak walk, the heat map, install history, session clean-up,
// file size and tool path overrides.
#include <gtest/gtest.h>

#include "core/json_utils.h"
#include "database/dashboard.h"
#include "database/db_test_util.h"

namespace tarnlex::database {
namespace {

using testing::TestDb;

// The walk takes the days newest first plus today's date. It starts only if the newest day is
// today or yesterday, then counts back while each day is the one before the last.
TEST(Dashboard, StreakWalk) {
    struct Case {
        const char* name;
        std::vector<std::string> days;
        std::uint32_t expected;
    };
    const std::vector<Case> cases{
        {"empty", {}, 0},
        {"today and two before", {"2025-03-10", "2025-03-09", "2025-03-08"}, 3},
        {"yesterday and the day before", {"2025-03-09", "2025-03-08"}, 2},
        {"newest two days ago", {"2025-03-08", "2025-03-07"}, 0},
        {"gap ends the count", {"2025-03-10", "2025-03-09", "2025-03-07"}, 2},
        {"unparsable day ends the walk", {"2025-03-10", "garbage", "2025-03-08"}, 1},
        {"across a month end", {"2025-03-01", "2025-02-28"}, 0},
    };
    // With 2025-03-10 as today, the list 10, 09, 07 counts two and stops at the missing 8th. A
    // list starting on the 8th counts none, although its days are consecutive. The unparsable
    // entry ends the walk without an error, so the valid day after it is not reached.
    for (const auto& c : cases) EXPECT_EQ(count_streak(c.days, "2025-03-10"), c.expected) << c.name;
    // The pair that gave 0 above gives 2 once today is 2025-03-01: February 2025 has 28 days, so
    // the two dates are neighbours and the step back must follow the calendar, not the day number.
    EXPECT_EQ(count_streak({"2025-03-01", "2025-02-28"}, "2025-03-01"), 2u);
}

TEST(Dashboard, EmptyDatabase) {
    TestDb t;
    auto stats = get_dashboard_stats(t.db->read());
    ASSERT_TRUE(stats);
    // The comparison is on the dumped text, so it fixes key names and their order as well as the
    // zeros, the null title and the empty list.
    EXPECT_EQ(core::dump_json(to_json(*stats)),
              R"({"today_sessions":0,"week_sessions":0,"month_sessions":0,"total_sessions":0,"active_sessions":0,)"
              R"("streak_days":0,"total_snippets":0,"top_snippet_title":null,"top_projects":[]})");
    // Days without sessions get no zero entry: a 180-day window over no rows is an empty list.
    EXPECT_TRUE(get_activity_heatmap(t.db->read(), 180)->empty());
    // The statements kept from the first look read the rows written since.
    t.exec("INSERT INTO sessions (id, status, updated_at) VALUES ('a', 'active', datetime('now', 'localtime'))");
    t.exec("INSERT INTO snippets (id, title, content, use_count) VALUES ('1', 'only', 'c', 1)");
    t.exec("INSERT INTO recent_projects (path, use_count) VALUES ('/p', 1)");
    auto again = get_dashboard_stats(t.db->read());
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(again->total_sessions, 1u);
    EXPECT_EQ(again->streak_days, 1u);
    EXPECT_EQ(again->total_snippets, 1u);
    EXPECT_EQ(again->top_snippet_title, "only");
    ASSERT_EQ(again->top_projects.size(), 1u);
}

// Several sessions of a day count that day once, in the days' order whatever the rows' order.
TEST(Dashboard, TheStreakCountsEachDayOnce) {
    // Two sessions today, two yesterday and one three days ago make a streak of 2, because the day
    // in between is missing. Counting rows would give 4. The row with a NULL updated_at must
    // neither break the walk nor fail the query.
    TestDb t;
    t.exec("INSERT INTO sessions (id, status, updated_at) VALUES"
           " ('old', 'closed', datetime('now', 'localtime', '-3 days')),"
           " ('y1', 'closed', datetime('now', 'localtime', '-1 day')),"
           " ('t1', 'closed', datetime('now', 'localtime')),"
           " ('y2', 'closed', datetime('now', 'localtime', '-1 day')),"
           " ('t2', 'closed', datetime('now', 'localtime')),"
           " ('none', 'closed', NULL)");
    auto stats = get_dashboard_stats(t.db->read());
    ASSERT_TRUE(stats) << stats.error().display();
    EXPECT_EQ(stats->streak_days, 2u);
    // This counter, unlike the streak, counts sessions, so both of today's rows are in it.
    EXPECT_EQ(stats->today_sessions, 2u);
}

TEST(Dashboard, CountersAndTopLists) {
    TestDb t;
    // Session 'b' is already in the trash but still counts: it is in the total of 4, and it is the
    // only session of yesterday, so without it the streak of 3 would drop to 1.
    t.exec("INSERT INTO sessions (id, status, updated_at, deleted_at) VALUES"
           " ('a', 'active', datetime('now', 'localtime'), NULL),"
           " ('b', 'closed', datetime('now', 'localtime', '-1 day'), datetime('now', 'localtime')),"
           " ('c', 'closed', datetime('now', 'localtime', '-2 days'), NULL),"
           " ('d', 'closed', '2001-01-01 10:00:00', NULL)");
    t.exec("INSERT INTO snippets (id, title, content, use_count) VALUES ('1', 'low', 'c', 1), ('2', 'high', 'c', 5)");
    // Each project's use count equals its number, so the six kept run from /p7 down to /p2 and /p1
    // falls off the end.
    for (int i = 1; i <= 7; ++i)
        t.exec(fmt::format("INSERT INTO recent_projects (path, use_count) VALUES ('/p{}', {})", i, i));
    auto stats = get_dashboard_stats(t.db->read());
    ASSERT_TRUE(stats) << stats.error().display();
    EXPECT_EQ(stats->total_sessions, 4u);
    EXPECT_EQ(stats->active_sessions, 1u);
    EXPECT_EQ(stats->today_sessions, 1u);
    EXPECT_EQ(stats->streak_days, 3u);
    EXPECT_EQ(stats->total_snippets, 2u);
    EXPECT_EQ(stats->top_snippet_title, "high");
    ASSERT_EQ(stats->top_projects.size(), 6u);
    EXPECT_EQ(stats->top_projects.front().path, "/p7");
    EXPECT_EQ(stats->top_projects.back().path, "/p2");

    // A window of 1 day reaches back to yesterday and includes today, hence two entries, one
    // session each. With 180 days the session of two days ago joins them, while the one from 2001
    // stays out.
    auto heat = get_activity_heatmap(t.db->read(), 1);
    ASSERT_TRUE(heat);
    ASSERT_EQ(heat->size(), 2u);
    EXPECT_EQ(heat->back().count, 1u);
    EXPECT_EQ(get_activity_heatmap(t.db->read(), 180)->size(), 3u);

    // A NULL last_used in a listed project is neither skipped nor defaulted: the whole statistics
    // call fails, counters included.
    t.exec("UPDATE recent_projects SET last_used = NULL WHERE path = '/p7'");
    auto broken = get_dashboard_stats(t.db->read());
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind(), AppError::Kind::Database);
}

TEST(Dashboard, DeleteClosedSessionsTrashesOnlyPlainClosedOnes) {
    TestDb t;
    // One row for each reason to be left alone: a favourite, a session still active, and one
    // already in the trash. Only 'plain' qualifies, so the first call returns 1.
    t.exec("INSERT INTO sessions (id, status, is_favorite, deleted_at) VALUES"
           " ('fav', 'closed', 1, NULL), ('plain', 'closed', 0, NULL), ('run', 'active', 0, NULL),"
           " ('trash', 'closed', 0, '2001-01-01 00:00:00')");
    EXPECT_EQ(*delete_closed_sessions(*t.db), 1u);
    EXPECT_EQ(t.scalar("SELECT group_concat(id) FROM sessions WHERE deleted_at IS NOT NULL ORDER BY id"), "plain,trash");
    // The earlier deletion time must survive, as a clean-up that stamped every closed row again
    // would lose it.
    EXPECT_EQ(t.scalar("SELECT deleted_at FROM sessions WHERE id = 'trash'"), "2001-01-01 00:00:00");
    EXPECT_EQ(*delete_closed_sessions(*t.db), 0u);
}

TEST(Dashboard, InstallHistoryNewestFirstWithLimit) {
    TestDb t;
    // Versions 1.0 to 1.24 fall on 1 to 25 January. The two-digit day keeps the dates in order
    // when compared as text.
    for (int i = 0; i < 25; ++i)
        t.exec(fmt::format("INSERT INTO tool_install_history (tool_id, version, installed_at) VALUES ('codex', '1.{}', '2025-01-{:02} 00:00:00')",
                           i, i + 1));
    t.exec("INSERT INTO tool_install_history (tool_id, version, previous_version) VALUES ('gemini', '2', '1')");
    auto all = get_install_history(*t.db, "codex", std::nullopt);
    ASSERT_TRUE(all);
    // Without a limit 20 of the 25 rows come back, starting at the newest, 1.24.
    EXPECT_EQ(all->size(), 20u);
    EXPECT_EQ(all->front().version, "1.24");
    EXPECT_EQ(get_install_history(*t.db, "codex", 3u)->size(), 3u);
    auto gemini = *get_install_history(*t.db, "gemini", std::nullopt);
    ASSERT_EQ(gemini.size(), 1u);
    EXPECT_EQ(to_json(gemini[0])["previous_version"], "1");
    EXPECT_EQ(to_json(all->front())["previous_version"], nullptr);
}

TEST(Dashboard, DbSizeCountsTheMainFileOnly) {
    TestDb t;
    t.exec("CREATE TABLE filler (x BLOB)");
    // Without automatic checkpoints the 20 blobs of 64 KiB, about 1.25 MiB, stay in the -wal file
    // instead of being copied into the main one.
    t.exec("PRAGMA wal_autocheckpoint = 0");
    for (int i = 0; i < 20; ++i) t.exec("INSERT INTO filler VALUES (zeroblob(65536))");
    const auto wal = std::filesystem::file_size(t.path().string() + "-wal");
    const auto size = get_db_size(t.path());
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, std::filesystem::file_size(t.path()));
    // This guards the check above: the data really is in the log, so a size that included it could
    // not have matched the main file.
    EXPECT_GT(wal, *size);
    // A file that is not there is an Io error, not a size of 0.
    auto missing = get_db_size(t.dir / "absent.db");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), AppError::Kind::Io);
}

TEST(Dashboard, RemoteHostToolPaths) {
    TestDb t;
    t.exec("INSERT INTO remote_hosts (id, alias, hostname, username, tool_paths) VALUES"
           " ('null', 'a', 'h', 'u', NULL), ('blank', 'b', 'h', 'u', '   '), ('bad', 'c', 'h', 'u', 'not json'),"
           " ('one', 'd', 'h', 'u', '{\"codex\":\"/opt/codex/bin/codex\"}'), ('arr', 'e', 'h', 'u', '[1]')");
    // No such host, NULL, blanks, text that is not JSON, and JSON that is not an object all mean
    // "no overrides": the call succeeds with an empty map, so callers cannot tell these cases
    // apart.
    for (const char* id : {"absent", "null", "blank", "bad", "arr"}) {
        auto paths = get_remote_host_tool_paths(t.db->main(), id);
        ASSERT_TRUE(paths) << id;
        EXPECT_TRUE(paths->empty()) << id;
    }
    auto one = get_remote_host_tool_paths(t.db->main(), "one");
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, (std::map<std::string, std::string>{{"codex", "/opt/codex/bin/codex"}}));
}

}  // namespace
}  // namespace tarnlex::database
