#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/json_scan.h"
#include "core/json_utils.h"

namespace tarnlex::core {
namespace {

// Follows the document's shape and writes it down: what a picker that reads everything sees.
struct ShapePicker {
    enum class Slot : std::uint8_t { None, Top };
    static constexpr int kMaxDepth = 8;
    static constexpr bool kCheckUtf8 = true;
    std::string shape;
    std::string scratch;

    bool member(Slot, std::string_view key, Slot& child, unsigned&) {
        shape += std::string(key) + ":";
        child = Slot::None;
        return true;
    }
    Slot element(Slot, bool) const { return Slot::None; }
    std::string* text(Slot) {
        scratch.clear();
        return &scratch;
    }
    void count(Slot, std::uint64_t n) { shape += "#" + std::to_string(n); }
    void begin(Slot, JsonKind kind) { shape += kind == JsonKind::Object ? "{" : "["; }
    void end(Slot, JsonKind kind) { shape += kind == JsonKind::Object ? "}" : "]"; }
    void scalar(Slot, JsonKind kind) {
        if (kind == JsonKind::String) shape += "'" + scratch + "'";
        else if (kind != JsonKind::Number) shape += kind == JsonKind::Null ? "null" : kind == JsonKind::True ? "true" : "false";
        shape += ",";
    }
};

JsonScan scan(std::string_view text, std::string* shape = nullptr) {
    ShapePicker picker;
    const JsonScan result = scan_json(text, picker);
    if (shape) *shape = picker.shape;
    return result;
}

// Whatever ends or breaks a string's plain run, at every place within and across eight bytes.
std::vector<std::string> marks_at_every_offset() {
    std::vector<std::string> out;
    for (const std::string mark : {"\\\"", "\\n", "\"", "\x01", "\x1f", " ", "\x7f", "\xC3\xA9", "\xFF", "\\u00e9", "\\"})
        for (std::size_t at = 0; at <= 17; ++at) out.push_back("{\"s\":\"" + std::string(at, 'x') + mark + std::string(11, 'y') + "\"}");
    return out;
}

TEST(JsonScan, AcceptsExactlyWhatTheParserAcceptsForObjects) {
    std::vector<std::string> texts = {
        R"({})", R"( {"a" : [1, -0, 2.5e-3, true, false, null, "x"]} )", R"({"a":{"b":{"c":[]}}})",
        R"({"s":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})", "{\"raw\":\"\xE4\xBD\xA0\"}",
        // Refused: syntax, numbers, escapes, surrogates, control characters, trailing text.
        R"({"a":01})", R"({"a":1.})", R"({"a":-})", R"({"a":1e})", R"({"a":1,})", R"({,})", R"({"a" 1})", R"({"a":tru})",
        R"({"a":1} x)", R"({"a":"\x"})", R"({"a":"\u12"})", R"({"a":"\ud800"})", R"({"a":"\udc00"})", R"({"a":"\ud800\u0041"})",
        "{\"a\":\"tab\there\"}", R"({"a":"open)", "{\"a\":1", "",
        // Bytes that are not UTF-8 inside a string: stray, cut off, overlong, a surrogate.
        "{\"a\":\"\x80\"}", "{\"a\":\"\xE4\xBD\"}", "{\"a\":\"\xC0\xAF\"}", "{\"a\":\"\xED\xA0\x80\"}", "{\"\xFF\":1}",
    };
    for (auto& text : marks_at_every_offset()) texts.push_back(std::move(text));
    for (const auto& text : texts) {
        const bool parsed = nlohmann::json::accept(text);
        EXPECT_EQ(scan(text), parsed ? JsonScan::Picked : JsonScan::NotAnObject) << text;
    }
    EXPECT_EQ(scan("[1,2]"), JsonScan::NotAnObject);
    EXPECT_EQ(scan("\"text\""), JsonScan::NotAnObject);
}

// The document the scan builds is the one the library builds, number kinds and repeated keys
// included; what the scan leaves (numbers out of range, no object, bad text) gets the library's answer.
TEST(JsonScan, ScannedDocumentIsTheParsedOne) {
    std::vector<std::string> texts = {
        R"({"a":[1,-1,-0,0.5,2.5e-3,1E2,true,false,null,"x",{},[]],"b":{"c":{"d":[[1],[2]]}}})",
        R"({"big":18446744073709551615,"bigger":18446744073709551616,"low":-9223372036854775808,"lower":-9223372036854775809})",
        R"({"k":1,"k":"last","o":{"x":1},"o":[2]})",
        R"({"s":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00","\u00e9":"key decoded"})",
        "{\"long\":\"" + std::string(1 << 20, 'x') + "\"}",
        R"({"huge":1e400})", R"({"tiny":1e-400})", R"({"a":01})", "{\"a\":\"\x80\"}", R"([1,{"a":2}])", R"("text")", "42", "",
        std::string(300, '[') + std::string(300, ']'), "{\"d\":" + std::string(300, '[') + std::string(300, ']') + "}",
    };
    for (auto& text : marks_at_every_offset()) texts.push_back(std::move(text));
    for (const auto& text : texts) {
        const auto fast = parse_json_scanned(text);
        const auto slow = parse_json(text);
        ASSERT_EQ(fast.is_discarded(), slow.is_discarded()) << text.substr(0, 80);
        if (slow.is_discarded()) continue;
        EXPECT_EQ(fast, slow) << text.substr(0, 80);
        EXPECT_EQ(fast.dump(), slow.dump()) << text.substr(0, 80);
    }
}

TEST(JsonScan, ReportsTheShapeDecodedAndHandsDeepNestingOver) {
    std::string shape;
    ASSERT_EQ(scan(R"({"a":[1,"x\u00e9",null,{"b\n":true}],"c":18446744073709551616,"d":-1})", &shape), JsonScan::Picked);
    // Integers are counted only when non-negative and within 64 bits; the others are seen as numbers.
    EXPECT_EQ(shape, "{a:[#1,'x\xC3\xA9',null,{b\n:true,}]c:,d:,}");

    std::string deep;
    for (int i = 0; i < 8; ++i) deep += "[";
    deep += "1";
    for (int i = 0; i < 8; ++i) deep += "]";
    EXPECT_EQ(scan("{\"a\":" + deep + "}"), JsonScan::NeedsFullParse);
    EXPECT_EQ(scan("{\"a\":" + deep.substr(1, 15) + "}"), JsonScan::Picked);
}

// A picker that names one key per object hands a repeat of it over: the parser keeps the last.
TEST(JsonScan, ARepeatedPickedKeyOrADeclinedOneGoesToTheParser) {
    struct Picker {
        enum class Slot : std::uint8_t { None, Top, Value };
        std::string value;
        bool member(Slot object, std::string_view key, Slot& child, unsigned& bit) {
            if (key == "stop") return false;
            if (object == Slot::Top && key == "v") child = Slot::Value, bit = 1;
            return true;
        }
        Slot element(Slot, bool) const { return Slot::None; }
        std::string* text(Slot slot) { return slot == Slot::Value ? &value : nullptr; }
        void count(Slot, std::uint64_t) {}
    };
    const std::vector<std::pair<std::string, JsonScan>> cases = {
        {R"({"v":"a","w":"b"})", JsonScan::Picked},
        {R"({"v":"a","v":"b"})", JsonScan::NeedsFullParse},
        {R"({"x":{"v":1,"v":2}})", JsonScan::Picked},
        {R"({"x":{"stop":1}})", JsonScan::NeedsFullParse},
    };
    for (const auto& [text, want] : cases) {
        Picker p;
        EXPECT_EQ(scan_json(text, p), want) << text;
    }
    Picker p;
    ASSERT_EQ(scan_json(R"({"v":"a\u0041"})", p), JsonScan::Picked);
    EXPECT_EQ(p.value, "aA");
}

}  // namespace
}  // namespace tarnlex::core
