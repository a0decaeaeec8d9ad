// The migration chain: the end schema against the fixture, re-running steps, refusal of newer
// files, the per-step transaction, and the data each rewriting step changes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json_utils.h"
#include "database/db_test_util.h"
#include "database/limits.h"
#include "database/schema.h"
#include "support/paths.h"

namespace tarnlex::database {
namespace {

using testing::dump_data;
using testing::dump_schema;
using testing::exec_raw;
using testing::open_raw;
using testing::scalar_raw;
using tarnlex::testing::TempDir;

// The text is compared whole, so line endings and the final newline in the fixture count too.
std::string fixture(const std::string& name) {
    return tarnlex::testing::read_file(::tarnlex::testing::fixtures_dir() / "database" / name);
}

// A new SQLite file has user_version 0, so this runs the whole chain. The dump must equal the
// fixture line for line: a step that changes a table, column, default, index or seeded config row
// needs the fixture changed with it.
TEST(SchemaChain, EmptyFileReachesExactlyTheFixtureSchema) {
    TempDir dir;
    auto conn = open_raw(dir / "sessions.db");
    ASSERT_TRUE(migrate_schema(conn));
    EXPECT_EQ(*schema::read_user_version(conn), limits::kSchemaVersion);
    EXPECT_EQ(dump_schema(conn), fixture("schema_v55.txt"));
    // These totals are written out apart from the fixture, so a step that adds a table or an idx_
    // index has to raise them as well. SQLite's automatic indexes do not match the pattern.
    EXPECT_EQ(scalar_raw(conn, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'"), "28");
    EXPECT_EQ(scalar_raw(conn, "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%'"), "31");

    // A second run on the finished file changes nothing.
    ASSERT_TRUE(migrate_schema(conn));
    EXPECT_EQ(dump_schema(conn), fixture("schema_v55.txt"));
}

// Stops the chain before step k, runs step k's body as a crash would leave it (done but the
// version not written), then lets the chain run step k again and continue.
TEST(SchemaChain, EveryStepRunTwiceEndsInTheCleanState) {
    TempDir clean_dir;
    auto clean = open_raw(clean_dir / "clean.db");
    ASSERT_TRUE(migrate_schema(clean));
    const std::string clean_schema = dump_schema(clean);
    // dump_data masks default timestamps, which lets databases built in different seconds compare
    // equal.
    const std::string clean_data = dump_data(clean);

    // Step k starts from version k, so the last one is kSchemaVersion - 1. A newly added step is
    // covered without touching this test.
    for (std::int32_t k = 0; k < limits::kSchemaVersion; ++k) {
        // The leading colons are needed: a plain testing here names tarnlex::database::testing,
        // not gtest.
        SCOPED_TRACE(::testing::Message() << "step " << k);
        TempDir dir;
        auto conn = open_raw(dir / "sessions.db");
        ASSERT_TRUE(schema::migrate_to(conn, k));
        ASSERT_EQ(*schema::read_user_version(conn), k);
        // The version is still k afterwards, so migrate_schema runs the same body a second time on
        // tables that already have its changes. A step must therefore cope with columns that exist
        // and rows already rewritten.
        auto first = schema::run_step(conn, k);
        ASSERT_TRUE(first) << first.error().display();
        auto rest = migrate_schema(conn);
        ASSERT_TRUE(rest) << rest.error().display();
        EXPECT_EQ(dump_schema(conn), clean_schema);
        // The data is compared as well as the schema, because a repeated step could insert or
        // convert rows twice and still leave the right tables.
        EXPECT_EQ(dump_data(conn), clean_data);
    }
}

TEST(SchemaChain, NewerFileIsRefusedAndLeftByteForByte) {
    TempDir dir;
    const auto path = dir / "sessions.db";
    {
        auto conn = open_raw(path);
        // Version 56 is one above the supported 55, the smallest version that has to be refused.
        // The extra table gives the file content of its own.
        exec_raw(conn, "CREATE TABLE keep (x TEXT); INSERT INTO keep VALUES ('a'); PRAGMA user_version = 56;");
    }
    const std::string before = tarnlex::testing::read_file(path);
    {
        // The inner scope closes the connection before the bytes are read again, so the comparison
        // sees the file as it was left on disk.
        auto conn = open_raw(path);
        auto result = migrate_schema(conn);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), AppError::Kind::Custom);
        EXPECT_EQ(result.error().display(), "数据库版本(56)高于应用支持的版本(55), 请升级应用");
    }
    EXPECT_EQ(tarnlex::testing::read_file(path), before);
    EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal"));

    // The full open refuses it the same way, before switching the journal mode.
    auto opened = Database::open(path);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().display(), "数据库版本(56)高于应用支持的版本(55), 请升级应用");
    EXPECT_EQ(tarnlex::testing::read_file(path), before);
    EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal"));
}

// SQLite stores user_version as a signed number, so a file can hold a negative one. It must be
// refused with its own message and not be taken for an old file that starts the chain.
TEST(SchemaChain, NegativeVersionIsRefused) {
    TempDir dir;
    auto conn = open_raw(dir / "sessions.db");
    exec_raw(conn, "PRAGMA user_version = -3");
    auto result = migrate_schema(conn);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "未知的数据库版本: -3");
}

// The file has tables but still says version 0, so the chain begins at step 0 and meets tables
// that are already there. It must keep their rows and add only the columns they lack.
TEST(SchemaChain, UnversionedOldFileKeepsItsRowsAndGainsTheRest) {
    TempDir dir;
    auto conn = open_raw(dir / "sessions.db");
    exec_raw(conn,
             "CREATE TABLE sessions (id TEXT PRIMARY KEY, title TEXT NOT NULL DEFAULT '新会话', project_path TEXT,"
             " is_favorite INTEGER DEFAULT 0, status TEXT DEFAULT 'closed', last_message TEXT, claude_session_id TEXT,"
             " tag TEXT DEFAULT '', created_at TEXT DEFAULT (datetime('now', 'localtime')),"
             " updated_at TEXT DEFAULT (datetime('now', 'localtime')), color TEXT DEFAULT '');"
             "INSERT INTO sessions (id, title, color) VALUES ('s1', 'mine', 'red');"
             "CREATE TABLE app_config (key TEXT PRIMARY KEY, value TEXT NOT NULL,"
             " created_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime')),"
             " updated_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime')));"
             "INSERT INTO app_config (key, value) VALUES ('theme', 'light');");
    ASSERT_TRUE(migrate_schema(conn));
    // Only the theme row may differ from a new database. The 10 is the length of "theme=dark"; if
    // the fixture loses that text, find returns npos and replace throws. The rest must match in
    // full, so the old sessions table has to end with the same columns in the same order.
    EXPECT_EQ(dump_schema(conn), fixture("schema_v55.txt").replace(fixture("schema_v55.txt").find("theme=dark"), 10, "theme=light"));
    // title_source is not in the old table; a title the user wrote ends up marked as "user".
    EXPECT_EQ(scalar_raw(conn, "SELECT title || '/' || color || '/' || title_source FROM sessions WHERE id = 's1'"), "mine/red/user");
}

// A step that fails midway must leave neither its columns nor its version behind.
TEST(SchemaChain, FailingStepRollsBackTogetherWithItsVersion) {
    struct Case {
        const char* name;
        std::int32_t step;
        const char* poison;  // data that makes the step's rewrite fail
        const char* probe;   // a column the step would add
        const char* table;
    };
    // A poison row must be accepted by the table as it is at that version and fail only once the
    // step handles it. A NULL path can still be stored at version 29, and SQLite lets a blob such
    // as X'07' sit in a text column.
    const std::vector<Case> cases{
        {"recent_projects rebuild", 29, "INSERT INTO recent_projects (path, use_count) VALUES (NULL, 1)", "workspace_id", "recent_projects"},
        {"meter backfill", 51, "INSERT INTO quota_account_state (account_key, tool_id, short_percent) VALUES (X'07', 'codex', 1.0)", "meters", "quota_account_state"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto conn = open_raw(dir / "sessions.db");
        // Stopping at c.step makes the poisoned step the first one migrate_schema runs, so the
        // version must afterwards be exactly c.step.
        ASSERT_TRUE(schema::migrate_to(conn, c.step));
        exec_raw(conn, c.poison);
        auto result = migrate_schema(conn);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), AppError::Kind::Database);
        EXPECT_EQ(*schema::read_user_version(conn), c.step);
        // The count is 0 only if the column is absent, so a column the step added before failing
        // must have been rolled back.
        EXPECT_EQ(scalar_raw(conn, fmt::format("SELECT COUNT(*) FROM pragma_table_info('{}') WHERE name = '{}'", c.table, c.probe)), "0");
        // A transaction left open would keep later statements on this connection from being
        // committed.
        EXPECT_FALSE(conn.in_transaction());
    }
}

TEST(SchemaChain, AddColumnAcceptsOnlyNamesOfTheSchema) {
    TempDir dir;
    auto conn = open_raw(dir / "sessions.db");
    ASSERT_TRUE(migrate_schema(conn));
    // The column already exists, so the call succeeds without altering the table.
    EXPECT_TRUE(schema::add_column_if_missing(conn, "sessions", "color", "TEXT DEFAULT ''"));
    auto table = schema::add_column_if_missing(conn, "sessions; DROP TABLE settings", "x", "TEXT");
    ASSERT_FALSE(table);
    EXPECT_EQ(table.error().kind(), AppError::Kind::InvalidInput);
    EXPECT_FALSE(schema::add_column_if_missing(conn, "sessions", "x TEXT, y", "TEXT"));
    // The single settings row is still there, which shows that the DROP hidden in the table name
    // did not run.
    EXPECT_EQ(scalar_raw(conn, "SELECT COUNT(*) FROM settings"), "1");
}

// ---- data rewrites, one small fixture each ---------------------------------------------------

struct Rewrite {
    const char* name;
    std::int32_t from;       // the file is migrated to this version, then seeded
    // May hold several statements, written for the tables as they are at version from.
    const char* seed;
    // Must give a single value, since scalar_raw reads only the first column of the first row.
    // Several rows are joined with group_concat over a sorted subquery to fix their order.
    const char* query;       // read after the chain completes
    const char* expected;
};

// Many seeds carry a row the step must leave alone beside the one it changes: the openai profile
// stays next to the renamed oneapi one. In 36->37 only session a, which has both the codex
// provider and a session id, gets a legacy binding; b has another provider and c has no id. The
// two stock titles become "default" and "Mine" becomes "user".
TEST(SchemaChain, RewritingStepsChangeTheirData) {
    // Duplicates resolve in opposite directions: 37->38 keeps the lowest id among tasks with equal
    // path and command, while 52->53 keeps the highest id for a session and message index, even
    // when the hashes differ. In 48->49 the seed is an UPDATE, so it relies on a grok row existing
    // at version 48. A new database ends with one settings row, and here the explicit true makes a
    // second one survive.
    const std::vector<Rewrite> cases{
        {"10->11 backfills last_detected_at", 10,
         "INSERT INTO cli_tools (id, display_name, detected_at) VALUES ('codex', 'Codex', '2025-01-02 03:04:05')",
         "SELECT last_detected_at FROM cli_tools", "2025-01-02 03:04:05"},
        {"24->25 renames oneapi", 24,
         "INSERT INTO api_profiles (id, name, provider) VALUES ('a', 'A', 'oneapi'), ('b', 'B', 'openai')",
         "SELECT group_concat(provider, ',') FROM (SELECT provider FROM api_profiles ORDER BY id)", "custom,openai"},
        {"29->30 keeps recent projects under local", 29,
         "INSERT INTO recent_projects (path, last_used, use_count) VALUES ('/p', '2025-01-01 00:00:00', 4)",
         "SELECT workspace_id || '|' || path || '|' || last_used || '|' || use_count FROM recent_projects",
         "local|/p|2025-01-01 00:00:00|4"},
        {"32->33 drops revoked tokens", 32,
         "INSERT INTO mcp_tokens (id, name, token_hash, revoked) VALUES ('a', 'a', 'h1', 1), ('b', 'b', 'h2', 0)",
         "SELECT group_concat(id) FROM mcp_tokens", "b"},
        {"36->37 marks legacy codex bindings and title sources", 36,
         "INSERT INTO sessions (id, title, provider_id, claude_session_id) VALUES"
         " ('a', '新会话', 'codex', 'x'), ('b', 'Mine', 'claude-code', 'y'), ('c', 'New Session', 'codex', NULL)",
         "SELECT group_concat(id || ':' || COALESCE(cli_id_origin, '-') || ':' || COALESCE(binding_state, '-') || ':' || title_source, ' ')"
         " FROM (SELECT * FROM sessions ORDER BY id)",
         "a:legacy:unverified:default b:-:-:user c:-:-:default"},
        {"37->38 keeps the oldest duplicate task", 37,
         "INSERT INTO project_tasks (id, project_path, name, command) VALUES (1, '/p', 'first', 'npm run dev'),"
         " (2, '/p', 'second', 'npm run dev'), (3, '/p', 'other', 'make')",
         "SELECT group_concat(name) FROM (SELECT name FROM project_tasks ORDER BY id)", "first,other"},
        {"41->42 forgets default sidebar widths", 41,
         "INSERT INTO settings (key, value) VALUES ('app.sidebarWidth', '270')",
         "SELECT COUNT(*) FROM settings WHERE key = 'app.sidebarWidth'", "0"},
        {"41->42 keeps a chosen sidebar width", 41,
         "INSERT INTO settings (key, value) VALUES ('app.sidebarWidth', '281')",
         "SELECT value FROM settings WHERE key = 'app.sidebarWidth'", "281"},
        {"46->47 carries probeInactive=false over", 46,
         "INSERT INTO settings (key, value) VALUES ('quota.probeInactive', 'false');"
         "INSERT INTO api_profiles (id, name, is_active) VALUES ('on', 'on', 1), ('off', 'off', 0)",
         "SELECT group_concat(id || '=' || quota_enrolled) FROM (SELECT * FROM api_profiles ORDER BY id)", "off=0,on=1"},
        {"46->47 leaves profiles alone with probeInactive=true", 46,
         "INSERT INTO settings (key, value) VALUES ('quota.probeInactive', 'true');"
         "INSERT INTO api_profiles (id, name, is_active) VALUES ('off', 'off', 0)",
         "SELECT quota_enrolled FROM api_profiles", "1"},
        {"48->49 keeps a user's explicit true", 48,
         "UPDATE settings SET value = 'true' WHERE key = 'quota.monitor.grok'",
         "SELECT group_concat(key || '=' || value) FROM (SELECT * FROM settings ORDER BY key)",
         "quota.monitor.claude-code=true,quota.monitor.grok=true"},
        {"52->53 keeps the newest archived copy", 52,
         "INSERT INTO message_archive (id, session_id, message_index, role, content, content_hash) VALUES"
         " (1, 's', 0, 'user', 'old', 'h1'), (2, 's', 0, 'user', 'new', 'h2'), (3, 's', 1, 'user', 'x', 'h3')",
         "SELECT group_concat(content) FROM (SELECT content FROM message_archive ORDER BY id)", "new,x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto conn = open_raw(dir / "sessions.db");
        // The seed has to go in before the step under test runs; a database already past that
        // version would not be rewritten.
        ASSERT_TRUE(schema::migrate_to(conn, c.from));
        exec_raw(conn, c.seed);
        // This runs the remaining steps too, so expected is the value at the end of the chain. A
        // later step that touches the same data can change it.
        auto result = migrate_schema(conn);
        ASSERT_TRUE(result) << result.error().display();
        EXPECT_EQ(scalar_raw(conn, c.query), c.expected);
    }
}

TEST(SchemaChain, MeterBackfillBuildsMetersFromTheWindowSlots) {
    TempDir dir;
    auto conn = open_raw(dir / "sessions.db");
    // Version 51 is the last one without the meters column, so the seeded rows pass through the
    // backfill.
    ASSERT_TRUE(schema::migrate_to(conn, 51));
    // A partly run step may already have added last_success_at; the backfill must keep its value.
    exec_raw(conn,
             "ALTER TABLE quota_account_state ADD COLUMN last_success_at TEXT;"
             "INSERT INTO quota_account_state (account_key, tool_id, short_percent, short_resets_at, long_percent,"
             " last_probe_at) VALUES ('codex:a', 'codex', 40.0, '2025-01-01T05:00:00Z', NULL, 'probe-1');"
             "INSERT INTO quota_account_state (account_key, tool_id, short_percent, long_percent, extra_percent,"
             " extra2_percent, last_probe_at, last_success_at) VALUES ('claude-code:b', 'claude-code', 1, 2, 3, 4, 'probe-2', 'kept');"
             "INSERT INTO quota_account_state (account_key, tool_id, short_percent, last_probe_at) VALUES ('pi:c', 'pi', 5, 'p');"
             "INSERT INTO quota_account_state (account_key, tool_id, last_probe_at) VALUES ('codex:d', 'codex', 'p');"
             "INSERT INTO quota_notify_log (account_key, kind, window_key, marker) VALUES"
             " ('codex:a', 'low', 'long', 'm'), ('claude-code:b', 'low', 'extra2', 'm'), ('pi:c', 'low', 'short', 'm');");
    // The four accounts cover the outcomes: codex:a fills one slot, claude-code:b fills all four,
    // pi:c has a percentage but gets no meters for its tool, and codex:d has no percentage at all.
    ASSERT_TRUE(migrate_schema(conn));

    // Parsed with key order kept, because the meter is compared as exact text below. The claude
    // meters are only looked up by key, so the plain parser will do there.
    const auto codex = core::parse_ordered_json_or_throw(scalar_raw(conn, "SELECT meters FROM quota_account_state WHERE account_key = 'codex:a'"));
    // The long slot is NULL and makes no meter, so only the short one is left.
    ASSERT_EQ(codex.size(), 1u);
    EXPECT_EQ(core::dump_json(codex[0]),
              R"({"id":"codex:5h","label":"5 小时","kind":"window","entitlement":"limited","usedPercent":40.0,)"
              R"("resetsAt":"2025-01-01T05:00:00Z","countsTowardHealth":true})");
    // With meters built and no earlier value, last_success_at is filled from last_probe_at.
    EXPECT_EQ(scalar_raw(conn, "SELECT last_success_at FROM quota_account_state WHERE account_key = 'codex:a'"), "probe-1");

    const auto claude = core::parse_json_or_throw(scalar_raw(conn, "SELECT meters FROM quota_account_state WHERE account_key = 'claude-code:b'"));
    ASSERT_EQ(claude.size(), 4u);
    // The fourth meter comes from extra2_percent. That row has no reset times, and resetsAt is
    // then present as a JSON null.
    EXPECT_EQ(claude[3]["id"], "claude:7d-sonnet");
    EXPECT_TRUE(claude[3]["resetsAt"].is_null());
    EXPECT_EQ(scalar_raw(conn, "SELECT last_success_at FROM quota_account_state WHERE account_key = 'claude-code:b'"), "kept");

    EXPECT_EQ(scalar_raw(conn, "SELECT meters FROM quota_account_state WHERE account_key = 'pi:c'"), "NULL");
    // Without meters last_success_at stays NULL, although last_probe_at is set.
    EXPECT_EQ(scalar_raw(conn, "SELECT last_success_at FROM quota_account_state WHERE account_key = 'pi:c'"), "NULL");
    EXPECT_EQ(scalar_raw(conn, "SELECT meters FROM quota_account_state WHERE account_key = 'codex:d'"), "NULL");
    // Slot names in the notify log are renamed by tool: extra2 of claude-code and long of codex
    // get meter ids, while short of pi stays as it is. The codex row is renamed even though that
    // account has no long meter. Sorting by account_key puts claude-code:b first, then codex:a and
    // pi:c.
    EXPECT_EQ(scalar_raw(conn, "SELECT group_concat(window_key, ',') FROM (SELECT window_key FROM quota_notify_log ORDER BY account_key)"),
              "claude:7d-sonnet,codex:weekly,short");
}

}  // namespace
}  // namespace tarnlex::database
