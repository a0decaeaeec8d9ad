// The Session record: JSON reading rules as a table of cases, the written form, the row
// reader's leniencies, and the rows read in place and written as text exactly as the document.
#include <gtest/gtest.h>

#include "core/json_utils.h"
#include "database/db_test_util.h"
#include "database/session_record.h"

namespace tarnlex::database {
namespace {

// The members come without braces and without a trailing comma, so object() can close them as they
// are or append more; every extra member must therefore bring its own leading comma.
constexpr const char* kMinimal =
    R"("id":"s1","title":"t","is_favorite":false,"status":"closed","provider_id":"codex",)"
    R"("has_memory":false,"model":"","created_at":"2025-01-01 00:00:00","updated_at":"2025-01-01 00:00:00")";

// Doubled braces in a fmt string print single ones, so the result is one JSON object. The extra
// ,"id":"s2" leaves two id keys in the raw text, which a parsed JSON object could not hold.
std::string object(const std::string& extra = "") { return fmt::format("{{{}{}}}", kMinimal, extra); }

TEST(SessionRecord, JsonReadingRules) {
    struct Case {
        std::string name;
        std::string text;
        std::string error;  // empty: reads
    };
    const std::string no_model = R"({"id":"s1","title":"t","is_favorite":false,"status":"closed",)"
                                 R"("provider_id":"codex","has_memory":false,"created_at":"a","updated_at":"b"})";
    const std::vector<Case> cases{
        {"minimal", object(), ""},
        {"missing model", no_model, "missing field `model`"},
        {"duplicate id", object(R"(,"id":"s2")"), "duplicate field `id`"},
        {"camel-case key ignored", object(R"(,"projectPath":"/p")"), ""},
        {"wrong type", object(R"(,"is_locked":1)"), "invalid type: integer `1`, expected a boolean at field `is_locked`"},
        {"explicit null optional", object(R"(,"effort":null,"workspace_id":null)"), ""},
        {"not an object", "[1]", "invalid type: sequence, expected struct Session"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = session_from_json_text(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().display();
            // Shared by every row that reads, so a new row with an empty error must leave these
            // fields absent or null. A missing workspace_id and an explicit null both come out as
            // local.
            EXPECT_FALSE(r->is_locked);
            EXPECT_EQ(r->workspace_id, "local");
            EXPECT_FALSE(r->project_path);
            EXPECT_FALSE(r->effort);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), AppError::Kind::Json);
            EXPECT_EQ(r.error().detail(), c.error);
        }
    }
}

TEST(SessionRecord, WritesAllKeysInFieldOrder) {
    auto s = *session_from_json_text(object(R"(,"workspace_id":"remote:h1","is_locked":true)"));
    const auto json = to_json(s);
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    // All 21 keys are expected although the input gave 11 of them: absent optionals are written as
    // null, not dropped. The comparison is of a sequence, so moving a key fails it too.
    const std::vector<std::string> expected{
        "id", "title", "project_path", "is_favorite", "is_locked", "status", "last_message",
        "claude_session_id", "color", "provider_id", "cli_args", "has_memory", "model", "effort",
        "forked_from_cli_session_id", "workspace_id", "created_at", "updated_at", "deleted_at",
        "binding_state", "title_source"};
    EXPECT_EQ(keys, expected);
    EXPECT_TRUE(json["effort"].is_null());
    EXPECT_EQ(json["workspace_id"], "remote:h1");
    EXPECT_EQ(json["is_locked"], true);
    auto again = session_from_json_text(core::dump_json(json));
    ASSERT_TRUE(again);
    EXPECT_EQ(to_json(*again), json);
}

TEST(SessionRecord, RowReaderFillsNullsLikeTheStore) {
    testing::TestDb t;
    // SQLite column types are only affinities: the text yes stays text in an integer column and
    // the blob X'07' stays a blob in a text column, so the row reader has to cope with both.
    t.exec("INSERT INTO sessions (id, title, provider_id, model, workspace_id, has_memory, is_locked, binding_state)"
           " VALUES ('a', 'x', 'codex', NULL, 'local', 'yes', 1, X'07')");
    t.exec("UPDATE sessions SET workspace_id = NULL WHERE 0");  // NOT NULL column: rows keep 'local'
    auto guard = lock_conn(t.db->main());
    auto stmt = guard->conn().prepare(fmt::format("SELECT {} FROM sessions", kSessionColumns));
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(*stmt->step());
    auto s = session_from_row(*stmt);
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ(s->model, "");
    EXPECT_EQ(s->workspace_id, "local");
    EXPECT_FALSE(s->has_memory);      // text in an integer column reads as false
    EXPECT_TRUE(s->is_locked);
    EXPECT_FALSE(s->binding_state);   // a blob where text belongs reads as null
    EXPECT_EQ(s->status, "closed");
}

TEST(SessionRecord, RowsReadInPlaceWriteTheDocumentsText) {
    testing::TestDb t;
    t.exec("INSERT INTO sessions (id, title, provider_id, model, status) VALUES ('plain', 't', 'codex', 'm', 'active')");
    // Covers what JSON must escape or may pass through: quote, backslash, line feed, tab, controls
    // 1 and 31, 127, Chinese text, an emoji, carriage return, backspace and form feed. Empty
    // strings must also come out alike from both writers.
    t.exec("INSERT INTO sessions (id, title, project_path, is_favorite, is_locked, last_message, claude_session_id, color,"
           " provider_id, cli_args, has_memory, model, effort, forked_from_cli_session_id, workspace_id, deleted_at,"
           " binding_state, title_source) VALUES ('odd \"q\" \\ /', char(10, 9, 1, 31, 127) || '中文 😀', '/p', 1, 'x',"
           " 'line' || char(13) || char(8) || char(12), '', '', 'c', '', 1, '', '', '', '', '2026-01-01 00:00:00',"
           " X'07', 'user')");
    t.exec("INSERT INTO sessions (id, title, provider_id, model, workspace_id, has_memory, is_locked, forked_from_cli_session_id)"
           " VALUES ('lenient', 'x', 'codex', 'm', 'remote:h', 'yes', 'no', X'00')");
    // Rows the store refuses: the same error both ways.
    t.exec("INSERT INTO sessions (id, title, provider_id, model, is_favorite) VALUES ('bad-favourite', 'x', 'codex', 'm', 'x')");
    // A blob is refused here and in color, but tolerated in binding_state and
    // forked_from_cli_session_id above: leniency belongs to the column, not to the value.
    t.exec("INSERT INTO sessions (id, title, provider_id, model, project_path) VALUES ('bad-path', 'x', 'codex', 'm', X'00')");
    t.exec("INSERT INTO sessions (id, title, provider_id, model, color) VALUES ('bad-colour', 'x', 'codex', 'm', X'01')");
    auto guard = lock_conn(t.db->main());
    auto stmt = guard->conn().prepare(fmt::format("SELECT {} FROM sessions ORDER BY rowid", kSessionColumns));
    ASSERT_TRUE(stmt);
    int read = 0, refused = 0;
    // Both readers look at the same row before the next step. SQLite invalidates column text on
    // stepping, so a view reading in place must be used up within this pass.
    while (*stmt->step()) {
        auto owned = session_from_row(*stmt);
        auto view = session_view_from_row(*stmt);
        ASSERT_EQ(owned.has_value(), view.has_value());
        if (!owned) {
            EXPECT_EQ(owned.error().display(), view.error().display());
            ++refused;
            continue;
        }
        SCOPED_TRACE(owned->id);
        const std::string document = core::dump_json(to_json(*owned));
        // Starting from an opening bracket shows that append_json adds to the buffer instead of
        // replacing it.
        std::string from_view = "[", from_owned;
        append_json(from_view, *view);
        append_json(from_owned, *owned);
        EXPECT_EQ(from_view, "[" + document);
        EXPECT_EQ(from_owned, document);
        ++read;
    }
    // Without these counts the test would pass if the loop saw no rows or every row was refused.
    // The plain, odd and lenient rows are read; the three bad ones are refused.
    EXPECT_EQ(read, 3);
    EXPECT_EQ(refused, 3);
}

}  // namespace
}  // namespace tarnlex::database
