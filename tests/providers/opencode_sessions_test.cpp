// The OpenCode provider over an opencode.db the test builds in a temporary XDG_DATA_HOME.
#include <gtest/gtest.h>

#include "database/sqlite.h"
#include "providers/opencode/opencode_provider.h"
#include "providers/opencode/session_db.h"
#include "support/temp_dir.h"

using namespace tarnlex;
using namespace tarnlex::providers;
using namespace tarnlex::testing;
namespace fs = std::filesystem;

namespace {

// Each row sets up one case. ses_old has the latest update but is archived, ses_b differs from
// ses_a by a trailing slash, and ses_free has no directory. m4 is not JSON, m3 has tokens but no
// visible text, and p5 starts with "100" without a percent sign. In this raw string the \n in p1
// stays a backslash and an n, which the JSON parser turns into a line break.
constexpr const char* kOpenCodeSchema = R"(
CREATE TABLE session (id TEXT PRIMARY KEY, title TEXT, directory TEXT, time_created INTEGER, time_updated INTEGER,
                      time_archived INTEGER);
CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT, data TEXT, time_created INTEGER);
CREATE TABLE part (id TEXT PRIMARY KEY, message_id TEXT, session_id TEXT, data TEXT, time_created INTEGER);
INSERT INTO session VALUES
  ('ses_a', 'Stored A', '/work/app', 1700000000000, 1700000300000, NULL),
  ('ses_b', 'Stored B', '/work/app/', 1700000000000, 1700000200000, NULL),
  ('ses_old', 'Archived', '/work/app', 1700000000000, 1700000900000, 1700000950000),
  ('ses_free', 'Loose', '', 1700000000000, 1700000100000, NULL);
INSERT INTO message VALUES
  ('m1', 'ses_a', '{"role":"user","time":{"created":1700000001000}}', 1),
  ('m2', 'ses_a', '{"role":"assistant","tokens":{"input":10,"output":5,"cache":{"write":2,"read":3}}}', 2),
  ('m3', 'ses_a', '{"role":"assistant","tokens":{"input":0,"output":0,"cache":{"read":9}}}', 3),
  ('m4', 'ses_free', 'not json', 4),
  ('m5', 'ses_b', '{"role":"assistant"}', 5);
INSERT INTO part VALUES
  ('p1', 'm1', 'ses_a', '{"type":"text","text":"First line\nsecond 100% sure"}', 1),
  ('p2', 'm2', 'ses_a', '{"type":"text","text":"Answer"}', 2),
  ('p3', 'm2', 'ses_a', '{"type":"tool","tool":"bash","state":{"status":"done"}}', 3),
  ('p4', 'm3', 'ses_a', '{"type":"reasoning","text":"hidden"}', 4),
  ('p5', 'm5', 'ses_b', '{"type":"text","text":"100 percent"}', 5);
)";

// Puts the database where the provider looks for it, under opencode in the data folder. The folder
// is declared before the two environment entries and the path, which are built from it.
class OpenCodeDb : public ::testing::Test {
protected:
    TempDir home;
    ScopedEnv home_env{"HOME", home.path().c_str()};
    ScopedEnv xdg_env{"XDG_DATA_HOME", (home / "data").c_str()};
    fs::path db = home / "data" / "opencode" / "opencode.db";
    opencode::OpenCodeProvider provider;

    void SetUp() override {
        fs::create_directories(db.parent_path());
        auto conn = database::sql::Connection::open(db, database::sql::OpenMode::ReadWriteCreate);
        // A fatal failure here leaves SetUp, and GoogleTest then skips the test body.
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->exec(kOpenCodeSchema));
    }
};

}  // namespace

TEST_F(OpenCodeDb, ListsByDirectoryKeyWithoutArchivedSessions) {
    // Backslashes, capitals and a closing separator all match the stored "/work/app" and
    // "/work/app/".
    auto rows = *provider.list_sessions("\\WORK\\app\\");
    ASSERT_EQ(rows.size(), 2u);
    // The latest update comes first: ses_a was updated 100 seconds after ses_b.
    EXPECT_EQ(rows[0].id, "ses_a");
    // A listing by project gives back the path as it was asked for; the full listing below gives
    // the stored directory.
    EXPECT_EQ(rows[0].project_path, "\\WORK\\app\\");
    // All three messages count, even m3, which read_messages leaves out for having no text.
    EXPECT_EQ(rows[0].message_count, 3u);
    EXPECT_EQ(rows[0].title, "Stored A");
    // The sessions share one database, so a row has no file of its own to name.
    EXPECT_EQ(rows[0].file_path, "");
    // ses_old has a later update time, but archived sessions are passed over here too.
    EXPECT_EQ(*provider.latest_session("/work/app"), "ses_a");

    auto all = *provider.list_all_sessions();
    ASSERT_EQ(all.size(), 2u);  // the archived and the directory-less sessions are left out
    EXPECT_EQ(all[1].project_path, "/work/app/");
    EXPECT_EQ(provider.list_sessions("")->size(), 3u);  // an empty path lists directory-less sessions too

    EXPECT_TRUE(*provider.session_exists("ses_b", ""));
    EXPECT_FALSE(*provider.session_exists("ses_zz", ""));
    EXPECT_EQ(*provider.count_messages("ses_free", ""), 1u);  // every row, the unparsable one too
    // The row that does not parse is skipped without failing the read.
    EXPECT_TRUE(provider.read_messages("ses_free", "")->empty());
    EXPECT_EQ(**provider.sessions_dir(), db.parent_path());
}

TEST_F(OpenCodeDb, MessagesTitlesTokensAndExport) {
    auto messages = *provider.read_messages("ses_a", "");
    ASSERT_EQ(messages.size(), 2u);  // m3 has no text
    EXPECT_EQ(messages[0].role, "human");
    EXPECT_TRUE(messages[0].timestamp);
    EXPECT_FALSE(messages[0].token_usage);
    EXPECT_EQ(messages[1].content, "Answer\n[Tool: bash ()]");  // a state that is not text shows empty
    EXPECT_EQ(messages[1].token_usage->cache_read_tokens, 3u);

    EXPECT_EQ(*provider.session_title("ses_a", ""), "First line");  // the first prompt wins over the stored title
    // ses_b holds only an assistant message, so there is no prompt to take a title from.
    EXPECT_EQ(*provider.session_title("ses_b", ""), "Stored B");

    auto stats = provider.token_stats("ses_a", "");
    ASSERT_TRUE(stats) << stats.error().display();
    ASSERT_TRUE(*stats);
    const TokenUsage usage = **stats;
    EXPECT_EQ(usage.input_tokens, 10u);
    // 3 from m2 plus 9 from m3: a message without text still adds its tokens. m3 has no write
    // count, so the cache creation total stays at 2.
    EXPECT_EQ(usage.cache_read_tokens, 12u);
    EXPECT_EQ(usage.cache_creation_tokens, 2u);
    // m5 carries no tokens, which gives no statistics at all rather than zeros.
    EXPECT_FALSE(*provider.token_stats("ses_b", ""));

    // The project path printed is the argument, not the directory stored for ses_b.
    EXPECT_EQ(*provider.export_markdown("ses_b", "/p"),
              "# Stored B\n\n> **项目路径**: `/p`  \n> **会话 ID**: `ses_b`  \n> **消息数**: 1\n\n### 🤖 Assistant\n\n100 percent\n\n");
}

TEST_F(OpenCodeDb, SearchChecksLikeCandidatesInFull) {
    auto hits = *provider.search_sessions("100%", 10);  // "%" is a LIKE wildcard: both parts are candidates
    // As a LIKE pattern "100%" also fits "100 percent" in ses_b; the second check looks for the
    // literal text and drops it.
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].session_id, "ses_a");
    EXPECT_EQ(hits[0].project_path, "/work/app");
    // A hit shows the stored title, while session_title prefers the first prompt.
    EXPECT_EQ(hits[0].title, "Stored A");
    EXPECT_EQ(hits[0].matched_text, "First line\nsecond 100% sure");
    // Both ses_a and ses_b contain a "1", so the single hit comes from the limit.
    EXPECT_EQ(provider.search_sessions("1", 1)->size(), 1u);
}

TEST(OpenCodeMissing, AMissingDatabaseIsReportedAndNeverCreated) {
    TempDir home;
    ScopedEnv xdg_env{"XDG_DATA_HOME", (home / "data").c_str()};
    opencode::OpenCodeProvider provider;
    const auto db = home / "data" / "opencode" / "opencode.db";
    // Reading messages reports the missing database, whereas listing, counting and the existence
    // check answer as if it were empty.
    EXPECT_EQ(provider.read_messages("ses_a", "").error().display(), "未找到: OpenCode 数据库未找到: " + db.string());
    EXPECT_TRUE(provider.list_sessions("/p")->empty());
    EXPECT_FALSE(*provider.session_exists("ses_a", ""));
    EXPECT_EQ(*provider.count_messages("ses_a", ""), 0u);
    EXPECT_FALSE(*provider.sessions_dir());
    // SQLite can create a file when it opens one, so this shows that none of the calls above did.
    EXPECT_FALSE(fs::exists(db));

    fs::create_directories(db.parent_path());
    // The file exists but is no SQLite database. Listing still gives no rows, and reading still
    // fails.
    write_file(db, "not a database at all, just text");
    EXPECT_TRUE(provider.list_sessions("/p")->empty());
    EXPECT_FALSE(provider.read_messages("ses_a", ""));
}

TEST(OpenCodeIds, FirstSessionWordOfTheOutput) {
    // The id may follow leading spaces and ends at the next space; the later "ses_x" is not looked
    // at.
    EXPECT_EQ(opencode::find_session_id("starting\n  ses_abc123 created\nses_x"), "ses_abc123");
    // The bare prefix with nothing after it is not an id.
    EXPECT_EQ(opencode::find_session_id("ses_ only\nnothing"), std::nullopt);
}
