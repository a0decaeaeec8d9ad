// Argument decoding across the kinds, through the dispatcher: every row declares one command with
// one parameter and checks the answer to one payload.
#include <gtest/gtest.h>

#include "core/json_utils.h"
#include "ipc/registrar.h"
#include "ipc/dispatcher.h"
#include "ipc/test_transport.h"

namespace tarnlex::ipc {
namespace {

using nlohmann::json;
using namespace params;

// Declares one echo command per parameter kind, sends each one payloads through a test transport,
// and compares the full reply, either the resolved value or the exact rejection text. SetUp fills
// the fixture's dispatcher before each test, and echo turns the decoded value back into JSON so
// the reply shows what the body received. Point is the record used for struct decoding, with x
// required and label optional. Commands in the table are matched by name, so a row must use a name
// registered in SetUp.
struct Point {
    std::int64_t x = 0;
    std::optional<std::string> label;
};
// Found by argument-dependent lookup when a record is decoded. `field` rejects a payload without
// x, which gives the text 缺少字段 `x`, while `optional_field` leaves label empty when the key is
// absent.
void from_json(const json& j, Point& p) {
    p.x = field<std::int64_t>(j, "x");
    p.label = optional_field<std::string>(j, "label");
}

// Echoes the decoded value back, so a row can check what the body received.
template <class T>
json echo(const T& v) {
    // The branch is chosen at compile time from the exact type. An empty label is written as null,
    // so {"x":4} comes back as {"x":4,"label":null}. A double is wrapped under `f64` because
    // nlohmann compares 3 and 3.0 as equal, so a bare number would not show that the body got a
    // double.
    if constexpr (std::is_same_v<T, Point>) return json{{"x", v.x}, {"label", v.label ? json(*v.label) : json()}};
    else if constexpr (std::is_same_v<T, std::optional<Point>>) return v ? echo(*v) : json("none");
    else if constexpr (std::is_same_v<T, double>) return json{{"f64", v}};
    else return json(v);
}

// More specialised than the template above, so overload resolution picks it for optionals, and the
// contained value then goes back through the plain version.
template <class T>
json echo(const std::optional<T>& v) {
    // The word none, rather than null, keeps an empty optional apart from a JSON null that reached
    // the body: c_json answers null to a null, c_opt_json answers "none".
    if (!v) return "none";
    return echo(*v);
}

class DecodeTest : public ::testing::Test {
protected:
    // Each TEST_F gets a new fixture and so an empty dispatcher, which matters because registering
    // a name twice throws. The registrar is local, and the commands stay in the dispatcher after
    // it is gone.
    void SetUp() override {
        Registrar reg(dispatcher);
        auto one = [&](std::string name, auto param) {
            // The generic body takes whatever type the parameter decodes to, so one lambda serves
            // all the kinds and echo picks the output form.
            reg.sync(std::move(name), args(param), [](auto v) { return echo(v); });
        };
        one("c_str", str("v"));
        one("c_opt_str", opt_str("v"));
        one("c_bool", boolean("v"));
        one("c_opt_bool", opt_bool("v"));
        one("c_u16", u16("v"));
        one("c_u32", u32("v"));
        one("c_opt_u32", opt_u32("v"));
        one("c_u64", u64("v"));
        one("c_usize", usize("v"));
        one("c_i64", i64("v"));
        // Registered as optional despite its command name: a null gives "none", while an
        // out-of-range number is still reported as i32.
        one("c_i32", opt_i32("v"));
        one("c_f64", f64("v"));
        one("c_u32s", u32s("v"));
        one("c_bool_map", bool_map("v"));
        one("c_opt_values", opt_values("v"));
        one("c_strs", strs("v"));
        one("c_values", values("v"));
        one("c_map", str_map("v"));
        // Null is a real value for this kind, so only a missing key is rejected.
        one("c_json", json_value("v"));
        one("c_opt_json", opt_json("v"));
        // The second argument is the name shown to the caller in "expected struct Point".
        one("c_record", record<Point>("v", "Point"));
        one("c_opt_record", opt_record<Point>("v", "Point"));
        // Registered without `one` because echo would need a JSON conversion for Point inside a
        // vector, and only from_json exists. The body answers with the count, so two records give
        // 2.
        reg.sync("c_records", args(records<Point>("v", "Point")), [](std::vector<Point> v) { return v.size(); });
        one("c_enum", one_of("v", {"light", "dark"}));
        // Three variants exercise the "expected one of" wording, where two are joined with "or".
        one("c_enum3", one_of("v", {"a", "b", "c"}));
        one("c_opt_enum", opt_one_of("v", {"light", "dark"}));
    }
    Dispatcher dispatcher;
};

// Rows are brace-initialised, so the field order here is the column order of the table.
struct Case {
    std::string command;
    json args;          // the whole arguments object
    bool ok;
    json expected;      // the resolved value, or the rejection text
};

TEST_F(DecodeTest, KindsAcceptAndRejectAsDeclared) {
    // Builds the outer text around a decoding error. A missing argument therefore names the
    // command twice, once here and once in the inner text.
    auto wrap = [](std::string cmd, std::string text) {
        return "命令 `" + cmd + "` 的参数 `v` 无效: " + text;
    };
    // A braced list made only of pairs that start with a string becomes a JSON object, and other
    // lists become arrays, so {{"v", {"a", "b"}}} is {"v":["a","b"]}. Integer rows sit on the
    // edges: 65535 fits u16 and 65536 is an invalid value, whereas 3.0 for u32 is an invalid type,
    // not a value to round.
    std::vector<Case> cases = {
        {"c_str", {{"v", "hi"}}, true, "hi"},
        {"c_str", {{"v", 5}}, false, wrap("c_str", "invalid type: integer `5`, expected a string")},
        {"c_str", {{"v", nullptr}}, false, wrap("c_str", "invalid type: null, expected a string")},
        {"c_str", json::object(), false, wrap("c_str", "命令 c_str 缺少必需的参数 v")},
        {"c_str", {{"v", "x"}, {"extra", 1}}, true, "x"},
        {"c_opt_str", json::object(), true, "none"},
        {"c_opt_str", {{"v", nullptr}}, true, "none"},
        {"c_opt_str", {{"v", true}}, false, wrap("c_opt_str", "invalid type: boolean `true`, expected a string")},
        {"c_bool", {{"v", false}}, true, false},
        {"c_bool", {{"v", 0}}, false, wrap("c_bool", "invalid type: integer `0`, expected a boolean")},
        {"c_opt_bool", {{"v", nullptr}}, true, "none"},
        {"c_u16", {{"v", 65535}}, true, 65535},
        {"c_u16", {{"v", 65536}}, false, wrap("c_u16", "invalid value: integer `65536`, expected u16")},
        {"c_u32", {{"v", 4294967295u}}, true, 4294967295u},
        {"c_u32", {{"v", 3.0}}, false, wrap("c_u32", "invalid type: floating point `3.0`, expected u32")},
        {"c_u32", {{"v", -1}}, false, wrap("c_u32", "invalid value: integer `-1`, expected u32")},
        {"c_u32", {{"v", 4294967296u}}, false, wrap("c_u32", "invalid value: integer `4294967296`, expected u32")},
        {"c_u32", {{"v", "3"}}, false, wrap("c_u32", "invalid type: string \"3\", expected u32")},
        {"c_opt_u32", {{"v", -1}}, false, wrap("c_opt_u32", "invalid value: integer `-1`, expected u32")},
        {"c_opt_u32", json::object(), true, "none"},
        {"c_u64", {{"v", 18446744073709551615u}}, true, 18446744073709551615u},
        {"c_usize", {{"v", 2.5}}, false, wrap("c_usize", "invalid type: floating point `2.5`, expected usize")},
        {"c_i64", {{"v", -9}}, true, -9},
        {"c_i64", {{"v", 9223372036854775808u}}, false, wrap("c_i64", "invalid value: integer `9223372036854775808`, expected i64")},
        {"c_i32", {{"v", -2147483648}}, true, -2147483648},
        {"c_i32", {{"v", 2147483648u}}, false, wrap("c_i32", "invalid value: integer `2147483648`, expected i32")},
        {"c_i32", {{"v", nullptr}}, true, "none"},
        {"c_f64", {{"v", 3}}, true, {{"f64", 3.0}}},
        {"c_u32s", {{"v", {1, 2}}}, true, {1, 2}},
        {"c_u32s", {{"v", {1, -2}}}, false, wrap("c_u32s", "invalid value: integer `-2`, expected u32")},
        {"c_bool_map", {{"v", {{"a", true}}}}, true, {{"a", true}}},
        {"c_bool_map", {{"v", {{"a", "yes"}}}}, false, wrap("c_bool_map", "invalid type: string \"yes\", expected a boolean")},
        {"c_opt_values", json::object(), true, "none"},
        {"c_f64", {{"v", "3"}}, false, wrap("c_f64", "invalid type: string \"3\", expected f64")},
        {"c_strs", {{"v", {"a", "b"}}}, true, {"a", "b"}},
        {"c_strs", {{"v", {"a", 1}}}, false, wrap("c_strs", "invalid type: integer `1`, expected a string")},
        {"c_strs", {{"v", "a"}}, false, wrap("c_strs", "invalid type: string \"a\", expected a sequence")},
        {"c_values", {{"v", {1, "a", nullptr}}}, true, {1, "a", nullptr}},
        {"c_values", {{"v", nullptr}}, false, wrap("c_values", "invalid type: null, expected a sequence")},
        {"c_map", {{"v", {{"A", "1"}}}}, true, {{"A", "1"}}},
        {"c_map", {{"v", {{"A", 1}}}}, false, wrap("c_map", "invalid type: integer `1`, expected a string")},
        {"c_json", {{"v", nullptr}}, true, nullptr},
        {"c_json", json::object(), false, wrap("c_json", "命令 c_json 缺少必需的参数 v")},
        {"c_opt_json", {{"v", nullptr}}, true, "none"},
        {"c_opt_json", {{"v", {1}}}, true, {1}},
        {"c_record", {{"v", {{"x", 4}}}}, true, {{"x", 4}, {"label", nullptr}}},
        {"c_record", {{"v", {{"x", 4}, {"label", "p"}}}}, true, {{"x", 4}, {"label", "p"}}},
        {"c_record", {{"v", {{"label", "p"}}}}, false, wrap("c_record", "缺少字段 `x`")},
        {"c_record", {{"v", {{"x", "4"}}}}, false, wrap("c_record", "invalid type: string \"4\", expected i64")},
        {"c_record", {{"v", 4}}, false, wrap("c_record", "invalid type: integer `4`, expected struct Point")},
        {"c_record", {{"v", nullptr}}, false, wrap("c_record", "invalid type: null, expected struct Point")},
        {"c_opt_record", {{"v", nullptr}}, true, "none"},
        {"c_records", {{"v", json::array({{{"x", 1}}, {{"x", 2}}})}}, true, 2},
        {"c_records", {{"v", json::array({{{"x", 1}}, {{"y", 2}}})}}, false, wrap("c_records", "缺少字段 `x`")},
        {"c_enum", {{"v", "dark"}}, true, "dark"},
        {"c_enum", {{"v", "Dark"}}, false, wrap("c_enum", "unknown variant `Dark`, expected `light` or `dark`")},
        {"c_enum3", {{"v", "d"}}, false, wrap("c_enum3", "unknown variant `d`, expected one of `a`, `b`, `c`")},
        {"c_enum", {{"v", 1}}, false, wrap("c_enum", "invalid type: integer `1`, expected string or map")},
        {"c_opt_enum", json::object(), true, "none"},
    };
    TestTransport transport(dispatcher);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + core::dump_json(c.args));
        Reply reply = transport.call(c.command, c.args);
        if (c.ok) {
            // A wrong kind ends the whole test and prints the reply's other text, whereas a wrong
            // value below only marks the row and lets the next one run.
            ASSERT_EQ(reply.kind, Reply::Kind::resolved) << reply.message;
            // Parsing first makes the comparison independent of key order and spacing.
            EXPECT_EQ(core::parse_json_or_throw(reply.json), c.expected);
        } else {
            ASSERT_EQ(reply.kind, Reply::Kind::rejected) << reply.json;
            // A row with ok set to false must hold a string in `expected`, since get throws on
            // other JSON types.
            EXPECT_EQ(reply.message, c.expected.get<std::string>());
        }
    }
}

// Raw bytes carry no named values. An optional argument does not fall back to empty here, as it
// does for a JSON object without the key, so both commands must be rejected with the same inner
// text.
TEST_F(DecodeTest, RawBytesPayloadFailsEveryFrontEndArgumentEvenOptional) {
    TestTransport transport(dispatcher);
    for (std::string cmd : {"c_str", "c_opt_str"}) {
        Reply reply = transport.call(cmd, Bytes{1, 2, 3});
        ASSERT_EQ(reply.kind, Reply::Kind::rejected);
        EXPECT_EQ(reply.message, "命令 `" + cmd + "` 的参数 `v` 无效: 命令 " + cmd + " 的参数 v 需要一个值，但这次调用传的是字节数据");
    }
}

}  // namespace
}  // namespace tarnlex::ipc
