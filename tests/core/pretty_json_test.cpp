/*
 * Checks that a writer which puts out indented JSON piece by piece gives the same text as
 * dump_json with an indent of 2 and bad UTF-8 replaced. A helper walks a parsed document and turns
 * its values into writer calls, so one document yields both texts to compare. A member's value
 * follows its key, containers are closed from the inside out, and take() hands over the finished
 * text.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_utils.h"
#include "core/pretty_json.h"

namespace tarnlex::core {
namespace {

using nlohmann::json;

// Writes a document's values through the writer, members in the document's order.
void write(PrettyJson& out, const json& value) {
    switch (value.type()) {
    case json::value_t::object:
        out.open_object();
        // key() gives back the writer, so the member's value is written straight after its name.
        // The json type keeps names sorted, which is also the order dump_json uses.
        for (const auto& [name, member] : value.items()) write(out.key(name), member);
        out.close_object();
        break;
    case json::value_t::array:
        out.open_array();
        for (const auto& element : value) write(out, element);
        out.close_array();
        break;
    case json::value_t::string: out.text(value.get_ref<const std::string&>()); break;
    case json::value_t::boolean: out.flag(value.get<bool>()); break;
    case json::value_t::null: out.null(); break;
    // Numbers are read as signed 64-bit integers here. A fraction among the cases would be cut
    // (1.5 to 1) and differ from the dump, so the cases hold integers in that range.
    default: out.number(value.get<std::int64_t>()); break;
    }
}

TEST(PrettyJson, WritesTheTextTheDocumentWouldDump) {
    const std::vector<json> cases = {
        json::object(),
        json::array(),
        json{{"a", json::object()}, {"b", json::array()}, {"c", json::array({json::object(), json::array()})}},
        json{{"projects", json::array({{{"lastUsed", "2025-06-01 10:00:00"}, {"path", "/home/u"}, {"useCount", 3}}})}},
        json{{"n", -9223372036854775807LL}, {"u", 4294967295U}, {"zero", 0}, {"t", true}, {"f", false}, {"none", nullptr}},
        json{{"escapes", "quote \" back \\ slash / tab \t nl \n cr \r bs \b ff \f nul " + std::string(1, '\0') + " \x1f \x7f"}},
        json{{"utf8", "中文 ✓ 😀"}, {"键", json::array({"值", 1, json::array({json::array({2})})})}},
        json::array({"top", "level", json{{"deep", json{{"deeper", json{{"deepest", json::array({nullptr})}}}}}}}),
        json("a lone string"),
        json(42),
    };
    for (const auto& value : cases) {
        PrettyJson out;
        write(out, value);
        EXPECT_EQ(out.take(), dump_json(value, 2, JsonText::utf8_replaced)) << value.dump();
    }
}

TEST(PrettyJson, BytesThatAreNotUtf8ComeOutAsTheDocumentReplacesThem) {
    // A byte that UTF-8 never uses, a lead byte followed by a space instead of its second byte,
    // and an encoded surrogate half, which UTF-8 forbids.
    for (const std::string& bad : {std::string("\xff"), std::string("ok \xc3 then"), std::string("\xed\xa0\x80 surrogate")}) {
        PrettyJson out;
        // The writer does not sort: path goes before title here because the dump will have them in
        // that order.
        out.open_object().key("path").text_or_null(std::nullopt).key("title").text(bad).close_object();
        const std::string text = out.take();
        EXPECT_EQ(text, dump_json(json{{"title", bad}, {"path", nullptr}}, 2, JsonText::utf8_replaced));
        // Looks for U+FFFD itself, so two texts that agree without having replaced anything would
        // not pass.
        EXPECT_NE(text.find("\xef\xbf\xbd"), std::string::npos);
    }
}

TEST(PrettyJson, AValueWrittenApartAtItsDepthFitsInPlace) {
    const json inner = json::array({json{{"id", "a"}, {"tags", json::array({"x"})}}, json::object()});
    const json whole = {{"note", "n"}, {"rows", inner}, {"z", json::array({inner})}};
    // The number is how many containers enclose the value: rows sits in the outer object (1),
    // nested in the array z inside that object (2). With another depth the inner lines would be
    // indented wrongly.
    PrettyJson rows(1), nested(2), out;
    write(rows, inner);
    write(nested, inner);
    out.open_object().key("note").text("n").key("rows").written(rows.take()).key("z").open_array().written(nested.take()).close_array().close_object();
    EXPECT_EQ(out.take(), dump_json(whole, 2, JsonText::utf8_replaced));
}

TEST(PrettyJson, TakingTheTextLeavesAWriterForTheNextDocument) {
    PrettyJson out;
    out.open_array().number(1).close_array();
    EXPECT_EQ(out.take(), "[\n  1\n]");
    out.open_object().key("k").text("v").close_object();
    EXPECT_EQ(out.take(), "{\n  \"k\": \"v\"\n}");
}

}  // namespace
}  // namespace tarnlex::core
