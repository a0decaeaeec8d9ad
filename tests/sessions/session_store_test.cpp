// The sessions table: create defaults and refusals, the dynamic update and its updated_at rule,
// soft delete, favourite and lock marks, bindings, the trash and the session reference.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json_utils.h"
#include "sessions/session_edits.h"
#include "sessions/session_ref.h"
#include "sessions/session_store.h"
#include "sessions_test_db.h"

namespace tarnlex::sessions {
namespace {

using testing::SessionsDb;

TEST(SessionStore, CreateWithoutFieldsTakesTheDefaults) {
    SessionsDb t;
    auto s = create_session_row(t.db(), {});
    ASSERT_TRUE(s) << s.error().display();
    // The text form of a UUID has 36 characters. Index 14 follows two groups of eight and four
    // digits with their dashes, and holds the version, here 4 for a random one.
    EXPECT_EQ(s->id.size(), 36u);
    EXPECT_EQ(s->id[14], '4');
    EXPECT_EQ(s->title, "新会话");
    // This source marks the title as replaceable: a title from the tool may overwrite it later,
    // but not one the user has set.
    EXPECT_EQ(s->title_source, "default");
    EXPECT_EQ(s->status, "active");
    EXPECT_FALSE(s->color);  // a colour is the person's mark, none until they give one
    EXPECT_EQ(s->provider_id, "claude-code");
    EXPECT_EQ(s->workspace_id, "local");
    EXPECT_EQ(database::to_json(*s)["cli_args"], "");  // answered as the row holds it, not as null
    EXPECT_EQ(s->model, "");
    EXPECT_FALSE(s->effort);
    EXPECT_FALSE(s->forked_from_cli_session_id);
    EXPECT_FALSE(s->has_memory);
    EXPECT_FALSE(s->is_favorite);
    EXPECT_FALSE(s->deleted_at);
}

TEST(SessionStore, CreateStoresEmptiesAndTitleSourcesByTheRules) {
    SessionsDb t;
    // `column` is pasted into the SELECT, so it may be a whole SQL expression. The last case joins
    // two columns with ||, and 1 joined with "high" reads "1high". The first two cases show that
    // "New Session" is taken for a default title in exactly this spelling.
    struct Case {
        nlohmann::json input;
        std::string column, expected;
    } cases[] = {
        {{{"title", "New Session"}}, "title_source", "default"},
        {{{"title", "new session"}}, "title_source", "user"},
        {{{"title", ""}}, "title", ""},
        {{{"effort", ""}}, "effort", "NULL"},
        {{{"forked_from_cli_session_id", ""}}, "forked_from_cli_session_id", "NULL"},
        {{{"workspace_id", ""}}, "workspace_id", "local"},
        {{{"provider_id", ""}}, "provider_id", ""},
        {{{"project_path", ""}}, "project_path", ""},
        {{{"has_memory", true}, {"effort", "high"}}, "has_memory || effort", "1high"},
    };
    for (const auto& c : cases) {
        auto input = create_session_input_from_json(c.input);
        ASSERT_TRUE(input) << core::dump_json(c.input);
        auto s = create_session_row(t.db(), *input);
        ASSERT_TRUE(s) << s.error().display();
        EXPECT_EQ(t.scalar("SELECT " + c.column + " FROM sessions WHERE id = '" + s->id + "'"), c.expected)
            << core::dump_json(c.input);
    }
}

// Each column the insert binds, from the command's JSON: absent (no key, or null), empty, a value.
// quote() tells NULL from the empty text.
TEST(SessionStore, InsertBindsEachColumnByItsRuleWhenAbsentEmptyOrGiven) {
    SessionsDb t;
    struct Case {
        const char* column;
        nlohmann::json given;
        std::string absent, empty, value;
    } cases[] = {
        {"title", "T", "'新会话'", "''", "'T'"},
        {"project_path", "/p", "NULL", "''", "'/p'"},
        {"claude_session_id", "c1", "NULL", "''", "'c1'"},
        {"provider_id", "codex", "'claude-code'", "''", "'codex'"},
        {"cli_args", "--x", "''", "''", "'--x'"},
        {"has_memory", true, "0", "0", "1"},  // "empty" is false here
        {"model", "m", "''", "''", "'m'"},
        {"effort", "high", "NULL", "NULL", "'high'"},
        {"forked_from_cli_session_id", "f1", "NULL", "NULL", "'f1'"},
        {"workspace_id", "remote:h", "'local'", "'local'", "'remote:h'"},
    };
    for (const auto& c : cases) {
        // has_memory needs a boolean, as an empty text would be of the wrong type, so false takes
        // the place of empty for it.
        const nlohmann::json empty = c.given.is_boolean() ? nlohmann::json(false) : nlohmann::json("");
        // Four forms per column: no key, a null, an empty value and a real one. The first two
        // share one expected value, so a null must be treated just like a missing key.
        const std::pair<nlohmann::json, std::string> forms[] = {{nlohmann::json::object(), c.absent},
                                                                {{{c.column, nullptr}}, c.absent},
                                                                {{{c.column, empty}}, c.empty},
                                                                {{{c.column, c.given}}, c.value}};
        for (const auto& [input_json, expected] : forms) {
            auto input = create_session_input_from_json(input_json);
            ASSERT_TRUE(input) << core::dump_json(input_json);
            // The inputs carry no id, so every pass makes a row with an id of its own and nothing
            // is left over from the pass before.
            auto s = create_session_row(t.db(), *input);
            ASSERT_TRUE(s) << s.error().display();
            // quote() returns the value as an SQL literal, which is why the expected texts carry
            // their own single quotes while the booleans show as bare 0 and 1.
            EXPECT_EQ(t.scalar(std::string("SELECT quote(") + c.column + ") FROM sessions WHERE id = '" + s->id + "'"), expected)
                << core::dump_json(input_json);
        }
    }
}

TEST(SessionStore, InputsDecodeFromObjectsAndArrays) {
    // In the array form the position decides the field: the fifth entry is the provider, the
    // seventh has_memory and the eleventh the workspace. A null holds its place and leaves the
    // field unset, so adding or moving a field shifts the meaning of all that follow.
    auto from_array = create_session_input_from_json(core::parse_json_or_throw(R"(["id1", "T", null, null, "codex", null, true, null, null, null, "remote:h"])"));
    ASSERT_TRUE(from_array) << from_array.error().detail();
    EXPECT_EQ(from_array->id, "id1");
    EXPECT_EQ(from_array->provider_id, "codex");
    EXPECT_EQ(from_array->has_memory, true);
    EXPECT_EQ(from_array->workspace_id, "remote:h");
    EXPECT_FALSE(from_array->project_path);

    // The array form has to be complete. One entry is refused and not filled up with nulls, unlike
    // an object, where missing keys are fine.
    auto short_array = create_session_input_from_json(core::parse_json_or_throw(R"(["id1"])"));
    ASSERT_FALSE(short_array);
    EXPECT_EQ(short_array.error().detail(), "invalid length 1, expected struct CreateSessionInput with 11 elements");
    // The message has to name both the offending value and its field.
    auto wrong_type = update_session_input_from_json(core::parse_json_or_throw(R"({"title": 5})"));
    ASSERT_FALSE(wrong_type);
    EXPECT_EQ(wrong_type.error().detail(), "invalid type: integer `5`, expected a string at field `title`");
}

TEST(SessionStore, DuplicateIdsAreRefusedAfterTrimmingEvenInTheTrash) {
    SessionsDb t;
    CreateSessionInput in;
    // Blanks and the tab are taken off before the id is stored, so "abc" below meets the same row.
    in.id = "  abc \t";
    auto s = create_session_row(t.db(), in);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->id, "abc");
    // A soft delete keeps the row, so its id stays taken until the row is gone for good.
    ASSERT_TRUE(soft_delete_session(t.db(), "abc"));
    in.id = "abc";
    auto again = create_session_row(t.db(), in);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), AppError::Kind::Custom);
    EXPECT_EQ(again.error().detail(), "会话 id 'abc' 已存在");
}

TEST(SessionStore, UpdateStatementsFollowTheFieldOrder) {
    // A title brings title_source = 'user' with it as a fixed text without a placeholder, so the
    // colour after it is ?2 and not ?3. The colour alone leaves updated_at out. In the third case
    // it is last_message that brings it in, next to three fields that would not.
    struct Case {
        UpdateSessionInput input;
        std::string sql;
    } cases[] = {
        {{.title = "t", .color = "c"},
         "UPDATE sessions SET title = ?1, title_source = 'user', color = ?2, updated_at = datetime('now', 'localtime') "
         "WHERE id = ?3"},
        {{.color = "c"}, "UPDATE sessions SET color = ?1 WHERE id = ?2"},
        {{.status = "s", .last_message = "m", .project_path = "p", .effort = "e"},
         "UPDATE sessions SET status = ?1, last_message = ?2, project_path = ?3, effort = ?4, updated_at = "
         "datetime('now', 'localtime') WHERE id = ?5"},
    };
    for (const auto& c : cases) EXPECT_EQ(update_statement(c.input), c.sql);
}

TEST(SessionStore, OnlyTitleOrMessageMoveUpdatedAt) {
    SessionsDb t;
    auto s = create_session_row(t.db(), {});
    ASSERT_TRUE(s);
    const std::string where = " FROM sessions WHERE id = '" + s->id + "'";
    // Sets a time far in the past, so any refresh shows at once, without waiting for the clock to
    // reach the next second.
    auto backdate = [&] { t.exec("UPDATE sessions SET updated_at = '2000-01-01 00:00:00'"); };

    backdate();
    ASSERT_TRUE(update_session_fields(t.db(), s->id, {.color = "#fff", .effort = ""}));
    EXPECT_EQ(t.scalar("SELECT updated_at" + where), "2000-01-01 00:00:00");
    // COALESCE is needed because joining with NULL gives NULL in SQL, which would swallow the
    // colour too. The empty effort was stored as NULL, while the colour keeps an empty text.
    EXPECT_EQ(t.scalar("SELECT color || '/' || COALESCE(effort, 'NULL')" + where), "#fff/NULL");
    ASSERT_TRUE(update_session_fields(t.db(), s->id, {.color = ""}));
    EXPECT_EQ(database::to_json(**get_session(t.db(), s->id))["color"], "");  // a cleared tag, not a missing one

    ASSERT_TRUE(update_session_fields(t.db(), s->id, {.last_message = "hi"}));
    EXPECT_NE(t.scalar("SELECT updated_at" + where), "2000-01-01 00:00:00");

    // The message above has moved the time, so it is set back before the title is tried on its
    // own.
    backdate();
    // Uses the text of the default title on purpose. Given through an update it still counts as
    // the user's, because here the source follows from the field being set and not from its text.
    ASSERT_TRUE(update_session_fields(t.db(), s->id, {.title = "新会话"}));
    EXPECT_NE(t.scalar("SELECT updated_at" + where), "2000-01-01 00:00:00");
    EXPECT_EQ(t.scalar("SELECT title_source" + where), "user");
}

TEST(SessionStore, MissingRowsAnswerNotFound) {
    SessionsDb t;
    auto update = update_session_fields(t.db(), "nope", {.color = "x"});
    ASSERT_FALSE(update);
    EXPECT_EQ(update.error().kind(), AppError::Kind::NotFound);
    EXPECT_EQ(update.error().detail(), "会话 'nope' 不存在");
    EXPECT_EQ(toggle_favorite_row(t.db(), "nope").error().kind(), AppError::Kind::NotFound);
    // display() puts the kind in front of the text, while detail() above gives the text alone.
    EXPECT_EQ(toggle_session_lock(t.db(), "nope").error().display(), "未找到: 会话 'nope' 不存在");
    EXPECT_EQ(touch_session(t.db(), "nope").error().kind(), AppError::Kind::NotFound);
    // An update without fields is refused before it reaches SQLite.
    EXPECT_EQ(update_session_fields(t.db(), "nope", {}).error().kind(), AppError::Kind::InvalidInput);
}

TEST(SessionStore, SecondSoftDeleteIsNotFoundAndKeepsTheFirstTime) {
    SessionsDb t;
    auto s = create_session_row(t.db(), {});
    ASSERT_TRUE(s);
    ASSERT_TRUE(soft_delete_session(t.db(), s->id));
    // Replaces the time of the first delete with a recognisable one. If the second delete matched
    // trashed rows as well, it would overwrite this value.
    t.exec("UPDATE sessions SET deleted_at = '2001-01-01 00:00:00'");
    auto again = soft_delete_session(t.db(), s->id);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), AppError::Kind::NotFound);
    EXPECT_EQ(t.scalar("SELECT deleted_at FROM sessions"), "2001-01-01 00:00:00");
    // The live and the trashed count split the rows between them, so the one session moves from
    // one to the other and back on restore.
    EXPECT_EQ(*count_live_sessions(t.db()), 0);
    EXPECT_EQ(*count_trashed_sessions(t.db()), 1);
    ASSERT_TRUE(restore_session(t.db(), s->id));
    EXPECT_EQ(*count_live_sessions(t.db()), 1);
    EXPECT_TRUE(restore_session(t.db(), "unknown"));  // not checked, by design
}

TEST(SessionStore, MarksToggleAndSet) {
    SessionsDb t;
    auto s = create_session_row(t.db(), {});
    ASSERT_TRUE(s);
    // A toggle answers with the state after the change, so two in a row give true and then false.
    EXPECT_EQ(*toggle_favorite_row(t.db(), s->id), true);
    EXPECT_EQ(*toggle_favorite_row(t.db(), s->id), false);
    EXPECT_EQ(*toggle_session_lock(t.db(), s->id), true);
    EXPECT_EQ(*toggle_session_lock(t.db(), s->id), false);
    // Setting a mark to the value it already has is fine, and the answer is the state asked for.
    EXPECT_EQ(*set_session_lock(t.db(), s->id, false), false);
    EXPECT_EQ(*set_session_lock(t.db(), s->id, true), true);
    EXPECT_TRUE((*get_session(t.db(), s->id))->is_locked);
}

TEST(SessionStore, CliIdBindsOnceAndToolTitlesYieldToTheUser) {
    SessionsDb t;
    auto s = create_session_row(t.db(), {});
    ASSERT_TRUE(s);
    EXPECT_TRUE(*bind_session_cli_id_if_null(t.db(), s->id, "cli-1", "hook"));
    // The first binding wins. The second call succeeds but answers false, and leaves both the id
    // and its origin as they were.
    EXPECT_FALSE(*bind_session_cli_id_if_null(t.db(), s->id, "cli-2", "scan"));
    EXPECT_EQ(t.scalar("SELECT claude_session_id || '/' || cli_id_origin || '/' || binding_state FROM sessions"),
              "cli-1/hook/bound");

    // The title moves from "default" to "cli" here. Once the user has set one, the source is
    // "user", and a later title from the tool is turned down with false and not with an error.
    EXPECT_TRUE(*update_session_title_if_default(t.db(), s->id, "from tool"));
    EXPECT_EQ(t.scalar("SELECT title_source FROM sessions"), "cli");
    ASSERT_TRUE(update_session_fields(t.db(), s->id, {.title = "mine"}));
    EXPECT_FALSE(*update_session_title_if_default(t.db(), s->id, "from tool again"));
    EXPECT_EQ(t.scalar("SELECT title FROM sessions"), "mine");
}

TEST(SessionStore, ProjectTrashingAndRecentProjects) {
    SessionsDb t;
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(create_session_row(t.db(), {.project_path = "/p"}));
    // An empty path is refused as invalid input before any row is touched.
    EXPECT_EQ(delete_sessions_by_project(t.db(), "").error().display(), "参数无效: 项目路径不能为空");
    // The answer is the number of rows moved to the trash. The second call gives 0 because rows
    // already there no longer match.
    EXPECT_EQ(*delete_sessions_by_project(t.db(), "/p"), 2);
    EXPECT_EQ(*delete_sessions_by_project(t.db(), "/p"), 0);
    EXPECT_EQ(list_trashed_sessions(t.db())->size(), 2u);

    ASSERT_TRUE(add_recent_project(t.db(), "/p", "local"));
    // The same path in the same workspace raises use_count on the existing entry. With another
    // workspace, as in the next line, it gets an entry of its own.
    ASSERT_TRUE(add_recent_project(t.db(), "/p", "local"));
    ASSERT_TRUE(add_recent_project(t.db(), "/p", "remote:h"));
    auto local = list_recent_projects(t.db(), "local");
    ASSERT_TRUE(local);
    ASSERT_EQ(local->size(), 1u);
    EXPECT_EQ((*local)[0].use_count, 2);
    // Compares the text, so the names and order of the keys are fixed too. last_used depends on
    // the clock and is therefore copied from the entry. The doubled braces are how fmt writes a
    // literal one.
    EXPECT_EQ(core::dump_json(to_json((*local)[0])),
              fmt::format(R"({{"path":"/p","last_used":"{}","use_count":2}})", (*local)[0].last_used));
    EXPECT_EQ(list_recent_projects(t.db(), "remote:h")->size(), 1u);
    EXPECT_FALSE(add_recent_project(t.db(), "", "local"));
}

// base64url without padding, back to bytes.
std::string decode_base64url(std::string text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // `value` collects the bits read so far, and `bits` counts how many of them at its lower end
    // have not been written yet.
    int bits = 0, value = 0;
    for (char c : text) {
        // Each character is worth six bits, given by its place in the alphabet. The text must hold
        // no other character, padding included, since find would then return npos and spoil the
        // value.
        value = (value << 6) | static_cast<int>(alphabet.find(c));
        bits += 6;
        // A byte is written as soon as eight bits wait. For "QUI" the places are 16, 20 and 8:
        // after two characters value is 1044 with 12 bits, and 1044 >> 4 gives 65, "A". The third
        // makes it 66824 with 10 bits, and 66824 >> 2, masked, gives 66, "B". The two bits left
        // over are filler and are dropped.
        if (bits >= 8) {
            bits -= 8;
            // Bits already written stay in `value` and drift upwards, so the mask is what keeps
            // them out of the next byte.
            out.push_back(static_cast<char>((value >> bits) & 0xff));
        }
    }
    return out;
}

TEST(SessionRef, DecodesBackToTheSessionAndRefusesTrashedOnes) {
    SessionsDb t;
    // The title has multi-byte characters and "?>", which must come back byte for byte.
    auto s = create_session_row(t.db(), {.title = "标题 ?>", .claude_session_id = "c1"});
    ASSERT_TRUE(s);
    auto ref = build_session_ref(t.db(), s->id, "/home/u/.claude");
    ASSERT_TRUE(ref && *ref);
    ASSERT_TRUE((*ref)->starts_with("tarnlex-session://v1/"));
    auto payload = (*ref)->substr(std::string("tarnlex-session://v1/").size());
    // A link can't carry these three without escaping, so "-" and "_" stand in for the first two
    // and the padding is left off.
    EXPECT_EQ(payload.find_first_of("+/="), std::string::npos);
    auto json_text = decode_base64url(payload);
    // The keys come in alphabetical order, so the same session always gives the same text. The
    // version is a number, not a string.
    EXPECT_EQ(json_text, R"({"c":"c1","cfg":"/home/u/.claude","id":")" + s->id +
                             R"(","p":null,"provider":"claude-code","t":"标题 ?>","v":1})");

    ASSERT_TRUE(soft_delete_session(t.db(), s->id));
    auto trashed = build_session_ref(t.db(), s->id, "/home/u/.claude");
    ASSERT_TRUE(trashed);
    // A session in the trash is a successful answer without a reference, so callers have to check
    // both levels.
    EXPECT_FALSE(*trashed);
}

}  // namespace
}  // namespace tarnlex::sessions
