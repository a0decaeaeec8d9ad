// The catalogue engine: input schemas from the field tables, the decoder's verdicts and texts,
// and how the host's envelope is rendered.
#include <gtest/gtest.h>

#include "core/json_utils.h"
#include "mcp_server/catalogue.h"

namespace tarnlex::mcp_server {
namespace {

using nlohmann::json;

// Follows one tool call through the catalogue engine with small records instead of the real tools.
// input_schema turns a Record into the JSON Schema a client sees, decode_arguments judges the
// client's arguments by the same kind of Record, default_params spells the decoded values for the
// host, and render_outcome turns the host's envelope into the text of the answer. item_record and
// every_kind supply the records for the schema and decoder tests; they are function statics
// because every_kind and the case tables keep pointers to records.
const Record& item_record() {
    // The name shows up twice in the results: as the key under $defs and in the decoder's
    // "expected struct MockRule". The browser catalogue has a record of the same name with other
    // fields, such as urlPattern.
    static const Record record{"MockRule",
                               {{"url", FieldKind::text, true, "网址"}, {"status", FieldKind::u16, false, "状态码"}},
                               true};
    return record;
}

// One field of every kind, declared out of key order.
const Record& every_kind() {
    // The third value marks a field as required, here "text" and "count". Both "value" and
    // "cookies" are of kind any, but the extra flag on "cookies" gives it the schema of an array
    // of objects, where "value" gets no type.
    static const Record record{"EveryKind",
                               {{"text", FieldKind::text, true, "t"},
                                {"flag", FieldKind::boolean, false, "b"},
                                {"port", FieldKind::u16, false, "p"},
                                {"count", FieldKind::u32, true, "c"},
                                {"big", FieldKind::u64, false, "g"},
                                {"delta", FieldKind::i64, false, "d"},
                                {"ratio", FieldKind::f64, false, "r"},
                                {"tags", FieldKind::text_list, false, "l"},
                                {"rules", FieldKind::item_list, false, "i", &item_record()},
                                {"value", FieldKind::any, false, "v"},
                                {"cookies", FieldKind::any, false, "o", nullptr, true}}};
    return record;
}

TEST(McpCatalogue, InputSchemas) {
    const std::string meta = R"("$schema":"https://json-schema.org/draft/2020-12/schema")";
    EXPECT_EQ(*input_schema(no_args_record()), json::parse("{" + meta + R"(,"title":"NoArgs","type":"object"})"));
    // Both sides are JSON values here, so neither key order nor the line break inside the literal
    // counts.
    EXPECT_EQ(*input_schema(id_only_record()),
              json::parse("{" + meta + R"(,"properties":{"id":{"description":"资源 id（如 session id）","type":"string"}},
                                         "required":["id"],"title":"IdOnly","type":"object"})"));
    // This one compares the written text, so key order and spacing count as well. An optional
    // field gets "default": null and a type that admits null, next to the bounds of u32.
    EXPECT_EQ(core::dump_json(*input_schema(limit_only_record())),
              R"({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{"limit":{"default":null,)"
              R"("description":"默认 10。","maximum":4294967295,"minimum":0,"type":["integer","null"]}},)"
              R"("title":"LimitOnly","type":"object"})");
    // Compares the returned pointers, not the schemas behind them: a second request must answer
    // the same object.
    EXPECT_EQ(input_schema(id_only_record()), input_schema(id_only_record())) << "made once and shared";

    // A copy that is not const, so reading a missing key gives null and a failed comparison.
    json every = *input_schema(every_kind());
    // Arrays keep their order while object keys are sorted: "text" is declared before "count" and
    // stays first, although "count" sorts before it among the properties.
    EXPECT_EQ(every["required"], json::parse(R"(["text","count"])")) << "declaration order";
    // Item fields have no "default": null, unlike the optional fields at the top level. Compare
    // "status" here with "port" below, both u16.
    EXPECT_EQ(every["$defs"], json::parse(R"({"MockRule":{"type":"object","required":["url"],"properties":{
        "status":{"description":"状态码","maximum":65535,"minimum":0,"type":["integer","null"]},
        "url":{"description":"网址","type":"string"}}}})"));
    // Required fields have a single type and no default. The bounds follow the kind: 65535 is 2^16
    // - 1 for u16, and i64 runs from -2^63 to 2^63 - 1. "ratio" has no bounds.
    EXPECT_EQ(every["properties"], json::parse(R"({
        "big":{"default":null,"description":"g","maximum":18446744073709551615,"minimum":0,"type":["integer","null"]},
        "cookies":{"default":null,"description":"o","items":{"type":"object"},"type":"array"},
        "count":{"description":"c","maximum":4294967295,"minimum":0,"type":"integer"},
        "delta":{"default":null,"description":"d","maximum":9223372036854775807,"minimum":-9223372036854775808,"type":["integer","null"]},
        "flag":{"default":null,"description":"b","type":["boolean","null"]},
        "port":{"default":null,"description":"p","maximum":65535,"minimum":0,"type":["integer","null"]},
        "ratio":{"default":null,"description":"r","type":["number","null"]},
        "rules":{"default":null,"description":"i","items":{"$ref":"#/$defs/MockRule"},"type":["array","null"]},
        "tags":{"default":null,"description":"l","items":{"type":"string"},"type":["array","null"]},
        "text":{"description":"t","type":"string"},
        "value":{"default":null,"description":"v"}})"));
    // The comparisons above ignore the order of keys, so the written text is searched for it:
    // "$defs" comes before "$schema" because d sorts before s.
    std::string text = core::dump_json(every);
    EXPECT_LT(text.find("\"$defs\""), text.find("\"$schema\""));
    EXPECT_LT(text.find("\"big\""), text.find("\"value\""));
}

TEST(McpCatalogue, DecodingVerdictsAndTexts) {
    // An empty error selects the success branch, and only then is decoded read; the refusal cases
    // leave it empty.
    struct Case {
        const Record* record;
        std::string arguments;
        std::string error;  // empty: decodes to `decoded`
        std::string decoded;
    };
    const Record* every = &every_kind();
    // A number of the right kind but out of range is an "invalid value", as -1 or 4294967296
    // (2^32) for u32; 1.5 or "3" is an "invalid type". Keys match by case, so "ID" leaves `id`
    // missing. Optional fields that are absent or null are left out of the result: {"limit":null}
    // decodes to {}. A record without fields accepts even an array.
    const std::vector<Case> cases = {
        {&id_only_record(), "null", "missing field `id`", ""},
        {&id_only_record(), R"({"id":42})", "invalid type: integer `42`, expected a string", ""},
        {&id_only_record(), R"({"id":null})", "invalid type: null, expected a string", ""},
        {&id_only_record(), R"({"ID":"s1"})", "missing field `id`", ""},
        {&id_only_record(), R"({"id":"s1","extra":[1,2]})", "", R"({"id":"s1"})"},
        {&limit_only_record(), R"({"limit":null})", "", "{}"},
        {&limit_only_record(), R"({"limit":-1})", "invalid value: integer `-1`, expected u32", ""},
        {&limit_only_record(), R"({"limit":4294967296})", "invalid value: integer `4294967296`, expected u32", ""},
        {&limit_only_record(), R"({"limit":1.5})", "invalid type: floating point `1.5`, expected u32", ""},
        {&limit_only_record(), R"({"limit":"3"})", "invalid type: string \"3\", expected u32", ""},
        {&no_args_record(), R"({"anything":[1]})", "", "{}"},
        {&no_args_record(), "[1,2]", "", "{}"},
        {every, R"({"count":1})", "missing field `text`", ""},
        // Members are read in key order: the bad "count" comes before the missing "text".
        {every, R"({"count":true,"tags":"a,b"})", "invalid type: boolean `true`, expected u32", ""},
        {every, R"({"text":"x","count":1,"tags":"a,b"})", "invalid type: string \"a,b\", expected a sequence", ""},
        {every, R"({"text":"x","count":1,"tags":["a",2]})", "invalid type: integer `2`, expected a string", ""},
        {every, R"({"text":"x","count":1,"port":70000})", "invalid value: integer `70000`, expected u16", ""},
        {every, R"({"text":"x","count":1,"delta":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64", ""},
        {every, R"({"text":"x","count":1,"flag":"yes"})", "invalid type: string \"yes\", expected a boolean", ""},
        {every, R"({"text":"x","count":1,"ratio":{}})", "invalid type: map, expected f64", ""},
        {every, R"({"text":[],"count":1})", "invalid type: sequence, expected a string", ""},
        {every, R"({"text":"x","count":1,"rules":["u"]})", "invalid type: string \"u\", expected struct MockRule", ""},
        {every, R"({"text":"x","count":1,"rules":[{"status":200}]})", "missing field `url`", ""},
        {every,
         R"({"text":"x","count":1,"ratio":2,"delta":-3,"rules":[{"url":"u","status":null}],"value":null,"big":18446744073709551615})",
         "", R"({"big":18446744073709551615,"count":1,"delta":-3,"ratio":2.0,"rules":[{"url":"u"}],"text":"x"})"},
    };
    for (const auto& c : cases) {
        auto decoded = decode_arguments(*c.record, json::parse(c.arguments));
        SCOPED_TRACE(c.record->name + " " + c.arguments);
        if (!c.error.empty()) {
            // Stops the test before error() is read from a result that has none.
            ASSERT_FALSE(decoded);
            EXPECT_EQ(decoded.error(), c.error);
        } else {
            ASSERT_TRUE(decoded) << decoded.error();
            EXPECT_EQ(*decoded, json::parse(c.decoded));
        }
    }
}

// The decoder leaves absent optionals out; default_params puts them back as null, so the host sees
// every field of the record.
TEST(McpCatalogue, ParamsKeepEveryKeyUnderTheHostsSpelling) {
    static const Record record{"ReadTranscriptArgs",
                               {{"id", FieldKind::text, true, ""}, {"page_size", FieldKind::u32, false, ""}}};
    // The map goes from the record's spelling to the host's. "page_size" was not given, so it
    // arrives as "pageSize": null, while "id" is not in the map and keeps its name.
    EXPECT_EQ(default_params(record, json{{"id", "s"}}, {{"page_size", "pageSize"}}),
              json::parse(R"({"id":"s","pageSize":null})"));
}

TEST(McpCatalogue, RenderingTheEnvelope) {
    struct Case {
        BridgeOutcome outcome;
        std::string text;
        bool is_error;
    };
    // "b" is put in before "a", yet the expected text starts with "a": json sorts its keys
    // whatever the order of insertion.
    json ordered = json::object();
    ordered["b"] = 1;
    ordered["a"] = {1, 2};
    // Only a boolean true in "ok" counts as success; the string "true" or an answer that is not an
    // object becomes an error. A missing or non-string kind falls back to "error" and a missing
    // error to 未知错误 (unknown error), each on its own, so kind 3 with 坏了 gives "[error] 坏了". A
    // bridge failure has no envelope, and its text is passed on without a bracketed kind.
    const std::vector<Case> cases = {
        {json{{"ok", true}, {"data", ordered}}, "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": 1\n}", false},
        {json{{"ok", true}, {"data", "你好"}}, "\"你好\"", false},
        {json{{"ok", true}}, "null", false},
        {json{{"ok", true}, {"data", {{"e", json::object()}, {"l", json::array()}}}}, "{\n  \"e\": {},\n  \"l\": []\n}", false},
        {json{{"ok", false}, {"kind", "timeout"}, {"error", "主应用没响应"}}, "[timeout] 主应用没响应", true},
        {json{{"ok", false}}, "[error] 未知错误", true},
        {json{{"ok", "true"}, {"data", 1}}, "[error] 未知错误", true},
        {json::array({1}), "[error] 未知错误", true},
        {json{{"ok", false}, {"kind", 3}, {"error", "坏了"}}, "[error] 坏了", true},
        {std::unexpected(std::string("连接主应用失败")), "连接主应用失败", true},
    };
    for (const auto& c : cases) {
        ToolResult result = render_outcome(c.outcome);
        EXPECT_EQ(result.text, c.text);
        EXPECT_EQ(result.is_error, c.is_error) << c.text;
    }
    // The text goes out as the single item of the content array, with the error flag beside it.
    EXPECT_EQ(tool_result_json({"x", true}), json::parse(R"({"content":[{"type":"text","text":"x"}],"isError":true})"));
}

}  // namespace
}  // namespace tarnlex::mcp_server
