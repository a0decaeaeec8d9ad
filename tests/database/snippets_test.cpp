// Snippets: create/update/delete/use count, listing order, row leniency, the update builder's
// refusals, and the JSON forms.
#include <gtest/gtest.h>

#include <thread>

#include "core/json_utils.h"
#include "database/db_test_util.h"
#include "database/snippets.h"
#include "database/update_builder.h"

namespace tarnlex::database {
namespace {

using testing::TestDb;

CreateSnippetInput input(std::string title, std::string content) {
    CreateSnippetInput in;
    in.title = std::move(title);
    in.content = std::move(content);
    return in;
}

TEST(Snippets, CreateStoresDefaultsAndReturnsTheRow) {
    TestDb t;
    EXPECT_TRUE(list_snippets(*t.db)->empty());
    auto created = create_snippet_command(*t.db, input("Greeting", "Hello"));
    ASSERT_TRUE(created) << created.error().display();
    // Eight hex digits, a dash, four more and another dash fill indexes 0 to 13, so index 14 is
    // the version digit of the 36-character UUID; 4 means a random one.
    EXPECT_EQ(created->id.size(), 36u);
    EXPECT_EQ(created->id[14], '4');
    EXPECT_EQ(created->category, "");
    EXPECT_FALSE(created->is_template);
    EXPECT_TRUE(created->variables.empty());
    EXPECT_EQ(created->use_count, 0);
    EXPECT_EQ(created->created_at, created->updated_at);
    // In SQL, joining with || gives NULL as soon as one operand is NULL, so this one string also
    // proves that the defaults are stored as empty text, 0 and [] and not as NULL.
    EXPECT_EQ(t.scalar("SELECT category || '|' || is_template || '|' || variables FROM snippets"), "|0|[]");
}

TEST(Snippets, CreateRefusesEmptyTitleOrContent) {
    TestDb t;
    auto no_title = create_snippet_command(*t.db, input("", "x"));
    ASSERT_FALSE(no_title);
    EXPECT_EQ(no_title.error().display(), "参数无效: 标题不能为空");
    // The title is a single space and only the content is reported, so titles are not trimmed
    // before the empty check.
    auto no_content = create_snippet_command(*t.db, input(" ", ""));
    ASSERT_FALSE(no_content);
    EXPECT_EQ(no_content.error().display(), "参数无效: 内容不能为空");
    EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM snippets"), "0");
}

TEST(Snippets, UpdateChangesOnlyGivenFields) {
    TestDb t;
    CreateSnippetInput in = input("T", "C");
    in.category = "cat";
    auto s = *create_snippet_command(*t.db, in);
    // Stored times have one-second resolution, so an update within the same second as the creation
    // would look unchanged; an old date makes the refresh visible.
    t.exec("UPDATE snippets SET updated_at = '2000-01-01 00:00:00'");

    // An input with no field set is not an error: the row keeps title, content and category, and
    // updated_at still moves.
    ASSERT_TRUE(update_snippet(*t.db, s.id, UpdateSnippetInput{}));
    EXPECT_EQ(t.scalar("SELECT title || content || category FROM snippets"), "TCcat");
    EXPECT_NE(t.scalar("SELECT updated_at FROM snippets"), "2000-01-01 00:00:00");

    UpdateSnippetInput change;
    // An empty string is a given value and clears cat, while title and content, left unset, stay
    // as they are. The row becomes T, empty, 1 and the two names as a JSON array.
    change.category = "";
    change.is_template = true;
    change.variables = std::vector<std::string>{"name", "place"};
    ASSERT_TRUE(update_snippet(*t.db, s.id, change));
    EXPECT_EQ(t.scalar("SELECT title || '|' || category || '|' || is_template || '|' || variables FROM snippets"),
              "T||1|[\"name\",\"place\"]");

    // Update and delete both fail on an unknown id, but with different texts: only the delete
    // message carries the 未找到 prefix, so code matching on display() must treat them apart.
    auto missing = update_snippet(*t.db, "nope", change);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "代码片段 'nope' 不存在");
    auto gone = delete_snippet(*t.db, "nope");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().display(), "未找到: 代码片段 'nope' 不存在");
    EXPECT_TRUE(delete_snippet(*t.db, s.id));
    EXPECT_TRUE(increment_snippet_use(*t.db, s.id));  // missing id: still fine
}

TEST(Snippets, UseCountAndRecencyOrderTheListing) {
    TestDb t;
    auto a = *create_snippet_command(*t.db, input("a", "a"));
    auto b = *create_snippet_command(*t.db, input("b", "b"));
    t.exec("UPDATE snippets SET updated_at = '2000-01-01 00:00:00'");
    t.exec("UPDATE snippets SET updated_at = '2000-01-02 00:00:00' WHERE id = '" + b.id + "'");
    EXPECT_EQ(list_snippets(*t.db)->front().id, b.id);

    ASSERT_TRUE(increment_snippet_use(*t.db, a.id));
    auto listed = *list_snippets(*t.db);
    EXPECT_EQ(listed.front().id, a.id);
    EXPECT_EQ(listed.front().use_count, 1);

    // Equal counts: the one used last comes first.
    ASSERT_TRUE(increment_snippet_use(*t.db, b.id));
    // a gets 2000-01-03, later than the 2000-01-02 given to b by hand. With both counts at 1, b
    // can lead only because its increment also marked it as recently used.
    t.exec("UPDATE snippets SET updated_at = '2000-01-03 00:00:00' WHERE id = '" + a.id + "'");
    EXPECT_EQ(list_snippets(*t.db)->front().id, b.id);
}

TEST(Snippets, RowReaderToleratesBadTemplateColumns) {
    TestDb t;
    // The NULLs, an object where an array belongs and an array of numbers must all read as an
    // empty variable list without failing the row.
    t.exec("INSERT INTO snippets (id, title, content, is_template, variables) VALUES"
           " ('1', 't', 'c', NULL, NULL), ('2', 't', 'c', 1, '{\"a\":1}'), ('3', 't', 'c', 0, '[1,2]')");
    auto listed = list_snippets(*t.db);
    ASSERT_TRUE(listed);
    for (const auto& s : *listed) EXPECT_TRUE(s.variables.empty()) << s.id;
    // use_count gets no such leniency: text there fails the whole listing, not only row 4.
    t.exec("INSERT INTO snippets (id, title, content, use_count) VALUES ('4', 't', 'c', 'many')");
    auto broken = list_snippets(*t.db);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind(), AppError::Kind::Database);
}

TEST(UpdateBuilder, RefusesEmptyUpdatesAndUnknownColumnsBeforeSqlite) {
    EXPECT_EQ(UpdateBuilder("snippets", "id", {"title"}).sql().error().display(), "参数无效: 没有要更新的字段");
    UpdateBuilder bad("snippets", "id", {"title"});
    // set() returns the builder for chaining and so cannot report the unlisted column itself; the
    // refusal comes out when sql() is asked for the statement.
    bad.set("title = 'x' --", std::string("v"));
    EXPECT_EQ(bad.sql().error().display(), "参数无效: 不允许更新的列: title = 'x' --");

    UpdateBuilder ok("snippets", "id", {"updated_at", "content", "variables"});
    // An expression is pasted into the SQL and takes no parameter number, so content becomes ?1,
    // variables ?2 and the id ?3. Clauses follow the order of the calls. Only fixed SQL belongs in
    // an expression.
    ok.set_expression("updated_at", "datetime('now', 'localtime')");
    ok.set("content", std::string("c")).set("variables", std::string("[]"));
    EXPECT_EQ(*ok.sql(),
              "UPDATE snippets SET updated_at = datetime('now', 'localtime'), content = ?1, variables = ?2 WHERE id = ?3");

    // Values travel as parameters: quotes in a value are data, not SQL.
    TestDb t;
    auto s = *create_snippet_command(*t.db, input("t", "c"));
    UpdateSnippetInput change;
    change.title = "x'; DROP TABLE snippets; --";
    ASSERT_TRUE(update_snippet(*t.db, s.id, change));
    EXPECT_EQ(list_snippets(*t.db)->front().title, "x'; DROP TABLE snippets; --");
}

TEST(Snippets, JsonForms) {
    Snippet s{"id", "t", "c", "", true, {"v"}, 3, "2025-01-01 00:00:00", "2025-01-02 00:00:00"};
    EXPECT_EQ(core::dump_json(to_json(s)),
              R"({"id":"id","title":"t","content":"c","category":"","is_template":true,"variables":["v"],)"
              R"("use_count":3,"created_at":"2025-01-01 00:00:00","updated_at":"2025-01-02 00:00:00","from_agent":false})");
    auto back = snippet_from_json(core::parse_json_or_throw(core::dump_json(to_json(s))));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->variables, s.variables);
    // A plain array is read by position in field order; nine elements omit from_agent, and the
    // tenth in the array below sets it.
    auto as_array = snippet_from_json(core::parse_json_or_throw(R"(["id","t","c","",false,[],0,"2025-01-01 00:00:00","2025-01-01 00:00:00"])"));
    EXPECT_TRUE(as_array);
    // Written before the agent's mark, an object is read without it; the mark is read where given.
    EXPECT_FALSE(snippet_from_json(core::parse_json_or_throw(R"({"id":"i","title":"t","content":"c","category":"","is_template":false,)"
                                                             R"("variables":[],"use_count":0,"created_at":"","updated_at":""})"))->from_agent);
    EXPECT_TRUE(snippet_from_json(core::parse_json_or_throw(R"(["id","t","c","",false,[],0,"","",true])"))->from_agent);

    struct Case {
        const char* text;
        const char* error;  // empty when the text must read
    };
    // A missing variables and a null category are refused here, while the row reader accepts NULL
    // variables. 3000000000 is above 2147483647, the largest i32, so it is refused rather than
    // wrapped. An unknown key such as extra is ignored.
    const std::vector<Case> cases{
        {R"({"id":"i","title":"t","content":"c","category":"","is_template":false,"use_count":0,"created_at":"a","updated_at":"b"})",
         "missing field `variables`"},
        {R"({"id":"i","title":"t","content":"c","category":null,"is_template":false,"variables":[],"use_count":0,"created_at":"a","updated_at":"b"})",
         "invalid type: null, expected a string at field `category`"},
        {R"({"id":"i","title":"t","content":"c","category":"","is_template":false,"variables":[],"use_count":3000000000,"created_at":"a","updated_at":"b"})",
         "invalid value: 3000000000, expected i32 at field `use_count`"},
        {R"({"id":"i","title":"t","content":"c","category":"","is_template":false,"variables":[],"use_count":0,"created_at":"a","updated_at":"b","extra":1})",
         ""},
    };
    for (const auto& c : cases) {
        auto r = snippet_from_json(core::parse_json_or_throw(c.text));
        if (*c.error == '\0') {
            EXPECT_TRUE(r) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().detail(), c.error);
        }
    }

    auto create = create_snippet_input_from_json(core::parse_json_or_throw(R"({"title":"t","content":"c","category":null})"));
    ASSERT_TRUE(create);
    // Null counts as absent in a create request, though the same null is an error in a full
    // Snippet.
    EXPECT_FALSE(create->category);
    EXPECT_EQ(create_snippet_input_from_json(core::parse_json_or_throw(R"({"content":"c"})")).error().detail(),
              "missing field `title`");
}

}  // namespace
}  // namespace tarnlex::database
