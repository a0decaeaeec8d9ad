// Records read from rows by their field lists: each member type and NULL rule as a table of one
// column's value against what the member holds or the error the row gets.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/json_utils.h"
#include "database/row_fields.h"
#include "support/temp_dir.h"

namespace tarnlex::database::sql {
namespace {

enum class Colour { Red, Blue };

// The custom reader behind the colour column. TRY passes on the error for a value that is not
// text, while an unknown word makes an invalid-input error, so the two failures reach the caller
// with different messages.
Result<Colour> colour_of(const Statement& row, int column) {
    const auto text = TRY(row.get_text_view(column));
    if (text == "red") return Colour::Red;
    if (text == "blue") return Colour::Blue;
    return std::unexpected(AppError::invalid_input(fmt::format("no colour {}", text)));
}

// One member for each type or NULL rule under test. The starting texts differ from the values in
// kValid, so a result shows whether a member was read from the row or left as it was.
struct Probe {
    std::string text = "start";
    std::optional<std::string> maybe;
    std::string keeps = "kept";
    std::optional<std::string> blank_unset;
    std::string lenient_text = "fallback";
    std::optional<std::string> lenient_maybe;
    std::string workspace = "local";
    bool flag = false;
    std::int64_t i64 = 0;
    std::int32_t i32 = 0;
    std::uint32_t u32 = 0;
    std::uint64_t u64 = 0;
    double real = 0;
    std::optional<std::int64_t> maybe_i64;
    std::optional<double> maybe_real;
    Colour colour = Colour::Red;
    std::string json_only = "not a column";
};

// Beside the record, where the readers find it by argument lookup.
constexpr auto fields_of(const Probe*) {
    using P = Probe;
    // The order here fixes the select list, the JSON key order and the column index in error
    // messages, so moving an entry changes what the tests expect. json_only has no column and
    // takes no index: colour comes after it and is still column 15. maybeI64 is the JSON key of a
    // member whose column is maybe_i64.
    return std::tuple{column("text", &P::text),
                      column("maybe", &P::maybe),
                      column("keeps", &P::keeps).null_keeps(),
                      column("blank_unset", &P::blank_unset).empty_is_null(),
                      column("lenient_text", &P::lenient_text).lenient(),
                      column("lenient_maybe", &P::lenient_maybe).lenient(),
                      column("workspace", &P::workspace).lenient().empty_is_null(),
                      column("flag", &P::flag),
                      column("i64", &P::i64),
                      column("i32", &P::i32),
                      column("u32", &P::u32),
                      column("u64", &P::u64),
                      column("real", &P::real),
                      column("maybeI64", &P::maybe_i64).from("maybe_i64"),
                      column("maybe_real", &P::maybe_real),
                      core::field("json_only", &P::json_only),
                      column("colour", &P::colour).read_with<colour_of>()};
}

// nlohmann finds this by argument lookup. Without it the enum would be written as its number, and
// the colour cases compare words.
void to_json(nlohmann::ordered_json& j, Colour c) { j = c == Colour::Red ? "red" : "blue"; }

// A valid value for every column; a case replaces one of them.
const std::vector<std::pair<std::string, std::string>> kValid{
    {"text", "'t'"},          {"maybe", "'m'"},        {"keeps", "'k'"},    {"blank_unset", "'b'"},
    {"lenient_text", "'l'"},  {"lenient_maybe", "'lm'"}, {"workspace", "'w'"}, {"flag", "1"},
    {"i64", "1"},             {"i32", "2"},            {"u32", "3"},        {"u64", "4"},
    {"real", "5.5"},          {"maybe_i64", "6"},      {"maybe_real", "7.5"}, {"colour", "'blue'"}};

// Gives each test its own database file. A failed ASSERT in SetUp makes gtest skip the test body,
// so tests can use conn without checking it.
class RowFields : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = Connection::open(dir / "rows.db", OpenMode::ReadWriteCreate);
        ASSERT_TRUE(opened) << opened.error().display();
        conn.emplace(std::move(*opened));
    }

    // The Probe read from one row whose `name` column holds `literal`, or the reader's error.
    Result<Probe> read_with(const std::string& name, const std::string& literal, Probe start = {}) {
        std::string values;
        // With name "i32" and literal "7" the list runs "..., 1 AS i64, 7 AS i32, 3 AS u32, ...".
        // A name that matches no column, such as "", leaves the whole row valid.
        for (const auto& [column, valid] : kValid)
            values += fmt::format("{}{} AS {}", values.empty() ? "" : ", ", column == name ? literal : valid, column);
        // The inner SELECT names the values and the outer one picks them by column_list, so the
        // order of kValid does not matter, but a column missing from it fails to prepare.
        auto stmt = TRY(conn->prepare(fmt::format("SELECT {} FROM (SELECT {})", column_list<Probe>(), values)));
        // The statement has to stand on its row before the fields can be read.
        EXPECT_TRUE(*stmt.step());
        TRY(read_row_into(stmt, start));
        return start;
    }

    // Declared before conn, so it is destroyed after it and the connection closes while the folder
    // still exists.
    tarnlex::testing::TempDir dir;
    std::optional<Connection> conn;
};

// The list uses the name given to from(), not the JSON key, and leaves out json_only.
TEST_F(RowFields, SelectsTheListedColumnsInFieldOrder) {
    EXPECT_EQ(column_list<Probe>(),
              "text, maybe, keeps, blank_unset, lenient_text, lenient_maybe, workspace, flag, i64, i32, u32, u64, real, "
              "maybe_i64, maybe_real, colour");
}

TEST_F(RowFields, ReadsEachTypeAndNullRule) {
    struct Case {
        std::string column;
        std::string literal;
        std::string expected;  // the member's JSON, or the start of the error
    };
    // Errors are matched by their start, so some cases stop at the index and others go on to the
    // column name. The integers sit at the edges: 2147483648 is one above the int32 maximum,
    // 4294967295 is the uint32 maximum, and -9007199254740993 has no exact double, so a detour
    // through floating point would show.
    const std::vector<Case> cases{
        {"text", "'a'", R"("a")"},
        {"text", "NULL", "数据库错误: Invalid column type Null at index: 0, name: text (expected Text)"},
        {"text", "5", "数据库错误: Invalid column type Integer at index: 0, name: text (expected Text)"},
        {"maybe", "NULL", "null"},
        {"maybe", "''", R"("")"},
        {"maybe", "X'00'", "数据库错误: Invalid column type Blob at index: 1, name: maybe (expected Text)"},
        {"keeps", "NULL", R"("kept")"},
        {"keeps", "7", "数据库错误: Invalid column type Integer at index: 2"},
        {"blank_unset", "''", "null"},
        {"blank_unset", "NULL", "null"},
        {"blank_unset", "' '", R"(" ")"},
        {"blank_unset", "1", "数据库错误: Invalid column type Integer at index: 3"},
        {"lenient_text", "NULL", R"("fallback")"},
        {"lenient_text", "9", R"("fallback")"},
        {"lenient_text", "''", R"("")"},
        {"lenient_maybe", "X'07'", "null"},
        {"workspace", "''", R"("local")"},
        {"workspace", "NULL", R"("local")"},
        {"workspace", "3.5", R"("local")"},
        {"workspace", "'remote:h'", R"("remote:h")"},
        {"flag", "0", "false"},
        {"flag", "-2", "true"},
        {"flag", "'yes'", "数据库错误: Invalid column type Text at index: 7"},
        {"flag", "NULL", "数据库错误: Invalid column type Null at index: 7"},
        {"i64", "-9007199254740993", "-9007199254740993"},
        {"i64", "1.5", "数据库错误: Invalid column type Real at index: 8"},
        {"i32", "2147483648", "数据库错误: Integer 2147483648 out of range at index 9"},
        {"i32", "-2147483648", "-2147483648"},
        {"u32", "-1", "数据库错误: Integer -1 out of range at index 10"},
        {"u32", "4294967295", "4294967295"},
        {"u64", "-1", "数据库错误: Integer -1 out of range at index 11"},
        {"real", "2", "2.0"},
        {"real", "'2'", "数据库错误: Invalid column type Text at index: 12"},
        {"maybe_i64", "NULL", "null"},
        {"maybe_i64", "'6'", "数据库错误: Invalid column type Text at index: 13, name: maybe_i64"},
        {"maybe_real", "NULL", "null"},
        {"maybe_real", "3", "3.0"},
        {"colour", "'red'", R"("red")"},
        {"colour", "'green'", "参数无效: no colour green"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.column + " = " + c.literal);
        auto read = read_with(c.column, c.literal);
        // A case that expects a value but gets an error fails here, since no error text starts
        // with that value; the reverse fails in the JSON comparison below.
        if (!read) {
            EXPECT_TRUE(read.error().display().starts_with(c.expected)) << read.error().display();
            continue;
        }
        const auto json = core::record_json(*read);
        // This is the one column whose JSON key differs. The json object is const, and nlohmann's
        // operator[] then requires a key that exists.
        const std::string key = c.column == "maybe_i64" ? "maybeI64" : c.column;
        EXPECT_EQ(core::dump_json(json[key]), c.expected);
    }
}

TEST_F(RowFields, ReadsTheValidRowWholeAndLeavesJsonOnlyFieldsAlone) {
    auto read = read_with("", "");
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(core::dump_json(core::record_json(*read)),
              R"({"text":"t","maybe":"m","keeps":"k","blank_unset":"b","lenient_text":"l","lenient_maybe":"lm",)"
              R"("workspace":"w","flag":true,"i64":1,"i32":2,"u32":3,"u64":4,"real":5.5,"maybeI64":6,"maybe_real":7.5,)"
              R"("json_only":"not a column","colour":"blue"})");
}

TEST_F(RowFields, AKeptNullKeepsTheCallersValue) {
    // Each of the three values differs from Probe's own default, so a kept one can only have come
    // from the caller.
    Probe start;
    start.keeps = "from the caller";
    start.lenient_text = "caller fallback";
    start.maybe = "dropped";
    auto read = read_with("keeps", "NULL", start);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->keeps, "from the caller");
    // The blob cannot be read as text, and the lenient rule then leaves the member as it was
    // instead of failing the row.
    read = read_with("lenient_text", "X'00'", start);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->lenient_text, "caller fallback");
    read = read_with("maybe", "NULL", start);
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->maybe);  // an optional's NULL is a value of its own, not a gap
}

// The views own no text. They have to be used while the statement is alive and still on the same
// row.
struct Viewed {
    std::string_view text;
    std::optional<std::string_view> maybe;
};

constexpr auto fields_of(const Viewed*) {
    return std::tuple{column("text", &Viewed::text), column("maybe", &Viewed::maybe).empty_is_null()};
}

TEST_F(RowFields, ViewsReadTheRowInPlace) {
    auto stmt = conn->prepare(fmt::format("SELECT {} FROM (SELECT 'in place' AS text, '' AS maybe)", column_list<Viewed>()));
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(*stmt->step());
    auto read = read_row<Viewed>(*stmt);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(read->text, "in place");
    EXPECT_FALSE(read->maybe);
}

}  // namespace
}  // namespace tarnlex::database::sql
