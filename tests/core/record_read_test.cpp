// Records read from JSON by their field lists: the rules and texts as a table, both wordings,
// the sequence form, and the round trip through the writer.
#include <gtest/gtest.h>

#include "core/json_decode.h"
#include "core/json_utils.h"
#include "core/record_read.h"

namespace tarnlex::core {
namespace {

// Neither member is optional, so a nested object that lacks count is an error even though the
// struct starts it at 0.
struct Inner {
    std::string name;
    std::int32_t count = 0;
    bool operator==(const Inner&) const = default;
};

// The pointer has no name and serves only to choose the overload by its type. The order of this
// list matters: the sequence form reads ["n",4] as name, then count.
constexpr auto fields_of(const Inner*) { return std::tuple{field("name", &Inner::name), field("count", &Inner::count)}; }
// This name appears in the error texts, as in "expected struct Inner".
constexpr std::string_view record_name(const Inner*) { return "Inner"; }

// Has a member for each rule under test: plain values of several widths, optionals, a default that
// may stay, vectors and nested records.
struct Outer {
    std::string id;
    bool on = false;
    std::uint32_t size = 0;
    std::int64_t big = 0;
    double ratio = 0;
    std::optional<std::string> note;
    // This start value survives an absent or null member because the field list marks it with
    // absent_keeps().
    std::string mode = "auto";
    std::vector<std::string> tags;
    Inner inner;
    std::optional<Inner> spare;
    std::vector<Inner> items;
    bool operator==(const Outer&) const = default;
};

constexpr auto fields_of(const Outer*) {
    using O = Outer;
    // note and spare may be absent by their type, and mode by its mark. The other eight are the
    // members the base document in outer() gives.
    return std::tuple{field("id", &O::id),       field("on", &O::on),        field("size", &O::size),
                      field("big", &O::big),     field("ratio", &O::ratio),  field("note", &O::note),
                      field("mode", &O::mode).absent_keeps(), field("tags", &O::tags), field("inner", &O::inner),
                      field("spare", &O::spare), field("items", &O::items)};
}
constexpr std::string_view record_name(const Outer*) { return "Outer"; }

// The required members only, with the keys of changes replaced or added (null where changes
// holds null) and those it names "<absent>" left out.
nlohmann::json outer(std::string_view changes = "{}") {
    // Parsed afresh on each call, so the edits of one case do not reach the next.
    auto j = parse_json_or_throw(
        R"({"id":"a","on":true,"size":7,"big":-3,"ratio":0.5,"tags":["x"],"inner":{"name":"n","count":2},"items":[]})");
    const auto edits = parse_json_or_throw(changes);
    // Edits work on whole top-level members: {"size":-1} replaces the 7, and
    // {"inner":{"name":"n"}} replaces the entire inner object, which is how a case drops its
    // count.
    for (const auto& [key, value] : edits.items()) {
        if (value == "<absent>") j.erase(key);
        else j[key] = value;
    }
    return j;
}

TEST(RecordRead, RulesAndTextsByCase) {
    struct Case {
        std::string name;
        nlohmann::json value;
        std::string error;  // empty: reads
        // The arguments' wording, where it is more than the error without its " at field `k`".
        std::string plain_error = {};
    };
    // Derives the wording without the key by cutting at " at field `": "expected a string at field
    // `note`" becomes "expected a string". A text such as "missing field `id`" has no such part
    // and stays whole. Cases where the number itself is worded differently, -1 against integer
    // `-1`, give their own text.
    const auto plain = [](const Case& c) {
        if (!c.plain_error.empty()) return c.plain_error;
        const auto at = c.error.find(" at field `");
        return at == std::string::npos ? c.error : c.error.substr(0, at);
    };
    // The numbers sit at the edges of their types: 4294967296 is one above the largest u32 and
    // 9223372036854775808 one above the largest i64, while 3000000000 fits a u32 but not an i32.
    // An integer is taken for a double, but a fraction is not taken for an integer. An error in a
    // nested record names the innermost key, `count`, and one in a vector item names the vector's
    // key without an index.
    const std::vector<Case> cases{
        {"required members only", outer(), ""},
        {"unknown key ignored", outer(R"({"extra":1})"), ""},
        {"missing required", outer(R"({"id":"<absent>"})"), "missing field `id`"},
        {"null for a required text", outer(R"({"id":null})"), "invalid type: null, expected a string at field `id`",
         "invalid type: null, expected a string"},
        {"wrong type", outer(R"({"on":"yes"})"), R"(invalid type: string "yes", expected a boolean at field `on`)",
         R"(invalid type: string "yes", expected a boolean)"},
        {"negative for unsigned", outer(R"({"size":-1})"), "invalid value: -1, expected u32 at field `size`",
         "invalid value: integer `-1`, expected u32"},
        {"above the width", outer(R"({"size":4294967296})"), "invalid value: 4294967296, expected u32 at field `size`",
         "invalid value: integer `4294967296`, expected u32"},
        {"fraction for an integer", outer(R"({"size":1.5})"), "invalid type: floating point `1.5`, expected u32 at field `size`",
         "invalid type: floating point `1.5`, expected u32"},
        {"above i64", outer(R"({"big":9223372036854775808})"),
         "invalid value: 9223372036854775808, expected i64 at field `big`",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"integer for a double", outer(R"({"ratio":2})"), ""},
        {"text for a double", outer(R"({"ratio":"2"})"), R"(invalid type: string "2", expected f64 at field `ratio`)"},
        {"optional null", outer(R"({"note":null})"), ""},
        {"optional wrong type", outer(R"({"note":3})"), "invalid type: integer `3`, expected a string at field `note`"},
        {"kept member null", outer(R"({"mode":null})"), ""},
        {"kept member wrong type", outer(R"({"mode":false})"), "invalid type: boolean `false`, expected a string at field `mode`"},
        {"vector not a sequence", outer(R"({"tags":"x"})"), R"(invalid type: string "x", expected a sequence at field `tags`)"},
        {"vector item wrong", outer(R"({"tags":["x",1]})"), "invalid type: integer `1`, expected a string at field `tags`"},
        {"vector null", outer(R"({"tags":null})"), "invalid type: null, expected a sequence at field `tags`"},
        {"nested missing member", outer(R"({"inner":{"name":"n"}})"), "missing field `count`"},
        {"nested not an object", outer(R"({"inner":5})"), "invalid type: integer `5`, expected struct Inner"},
        {"nested in a vector", outer(R"({"items":[{"name":"a","count":3000000000}]})"),
         "invalid value: 3000000000, expected i32 at field `count`", "invalid value: integer `3000000000`, expected i32"},
        {"optional nested null", outer(R"({"spare":null})"), ""},
        {"optional nested wrong", outer(R"({"spare":{"name":1,"count":1}})"),
         "invalid type: integer `1`, expected a string at field `name`"},
        {"not an object", nlohmann::json::array(), "invalid type: sequence, expected struct Outer"},
        {"sequence without the form", outer(R"({"inner":["n",2]})"), "invalid type: sequence, expected struct Inner"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The option may change the wording but not the outcome, so each case must read or fail
        // the same way under both settings.
        for (bool key_in_errors : {true, false}) {
            auto read = read_record<Outer>(c.value, {.key_in_errors = key_in_errors});
            if (c.error.empty()) {
                ASSERT_TRUE(read) << read.error().detail();
                continue;
            }
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().kind(), AppError::Kind::Json);
            EXPECT_EQ(read.error().detail(), key_in_errors ? c.error : plain(c));
        }
    }
}

TEST(RecordRead, AbsentAndNullLeaveWhatTheRecordStartsWith) {
    auto read = read_record<Outer>(outer(R"({"ratio":2})"));
    // An assertion, not an expectation, since the lines below look into the record and need one to
    // be there.
    ASSERT_TRUE(read);
    EXPECT_EQ(read->mode, "auto");
    EXPECT_FALSE(read->note);
    EXPECT_FALSE(read->spare);
    // The document holds the integer 2, which the double member takes as 2.0.
    EXPECT_EQ(read->ratio, 2.0);
    EXPECT_EQ(read->big, -3);
    // The outer parentheses are needed: braces do not shield a comma from the macro, which would
    // see an extra argument.
    EXPECT_EQ(read->inner, (Inner{"n", 2}));

    // The same three members given a value this time, so the start values must give way. The count
    // of -1 is within range because it is signed.
    auto given = read_record<Outer>(outer(R"({"mode":"manual","note":"n","spare":{"name":"s","count":-1}})"));
    ASSERT_TRUE(given);
    EXPECT_EQ(given->mode, "manual");
    EXPECT_EQ(given->note, "n");
    EXPECT_EQ(given->spare, (Inner{"s", -1}));
}

TEST(RecordRead, SequenceFormReadsValuesInFieldOrder) {
    // Off unless asked for: the table above has the same kind of array refused under the default
    // form.
    const RecordForm sequence{.sequence = true};
    EXPECT_EQ(read_record<Inner>(parse_json_or_throw(R"(["n",4])"), sequence), (Inner{"n", 4}));
    // One value for two fields is an error; count is not left at its start value.
    EXPECT_EQ(read_record<Inner>(parse_json_or_throw(R"(["n"])"), sequence).error().detail(),
              "invalid length 1, expected struct Inner with 2 elements");
    // Nested records take the caller's form too.
    auto nested = read_record<Outer>(outer(R"({"inner":["m",5],"items":[["i",6]]})"), sequence);
    // The outer record is still given as an object, so the sequence form is allowed by this
    // option, not demanded.
    ASSERT_TRUE(nested) << nested.error().detail();
    EXPECT_EQ(nested->inner, (Inner{"m", 5}));
    EXPECT_EQ(nested->items, std::vector<Inner>{(Inner{"i", 6})});
}

TEST(RecordRead, ReadsWhatTheWriterWrites) {
    // Filled by position, so the values follow the order of the struct's members. Each differs
    // from what the member starts with, so a field lost on the way out or back would show in the
    // comparison.
    Outer o{"id", true, 9, -4, 1.25, "note", "manual", {"a", "b"}, {"n", 1}, Inner{"s", 2}, {{"i", 3}, {"j", 4}}};
    // Goes through text and the parser rather than handing the json value over, so the numbers
    // come back in the types the parser picks for them.
    auto back = read_record<Outer>(parse_json_or_throw(dump_json(record_json(o))));
    ASSERT_TRUE(back) << back.error().detail();
    EXPECT_EQ(*back, o);
}

// doc and extra both hold free json, but doc is required and extra is not. A null counts as a
// value for doc, while leaving the key out is an error.
struct Carried {
    std::vector<std::pair<std::string, std::int32_t>> pairs;
    nlohmann::json doc;
    std::optional<nlohmann::json> extra;
};
constexpr auto fields_of(const Carried*) {
    return std::tuple{field("pairs", &Carried::pairs), field("doc", &Carried::doc), field("extra", &Carried::extra)};
}
constexpr std::string_view record_name(const Carried*) { return "Carried"; }

// A pair is an array of exactly its two members, each read by its type; a document is any value.
TEST(RecordRead, PairsAndDocuments) {
    // An empty error means the text reads. Too few members, too many and an object in place of the
    // array get the same "tuple of size 2" text. A wrong member inside a pair is worded by its own
    // type, and the key named is still `pairs`.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"pairs":[["a",1]],"doc":null})", ""},
        {R"({"pairs":[],"doc":{"b":[1,{"c":null}]},"extra":null})", ""},
        {R"({"pairs":[["a"]],"doc":1})", "invalid type: sequence, expected a tuple of size 2 at field `pairs`"},
        {R"({"pairs":[["a",1,2]],"doc":1})", "invalid type: sequence, expected a tuple of size 2 at field `pairs`"},
        {R"({"pairs":[{"a":1}],"doc":1})", "invalid type: map, expected a tuple of size 2 at field `pairs`"},
        {R"({"pairs":[[1,1]],"doc":1})", "invalid type: integer `1`, expected a string at field `pairs`"},
        {R"({"pairs":[["a",3000000000]],"doc":1})", "invalid value: 3000000000, expected i32 at field `pairs`"},
        {R"({"pairs":[]})", "missing field `doc`"},
    };
    for (const auto& [text, error] : cases) {
        auto read = read_record<Carried>(parse_json_or_throw(text));
        EXPECT_EQ(read ? "" : read.error().detail(), error) << text;
    }
    auto read = read_record<Carried>(parse_json_or_throw(R"({"pairs":[["a",1],["b",-2]],"doc":{"z":[true]},"extra":"x"})"));
    ASSERT_TRUE(read) << read.error().detail();
    EXPECT_EQ(read->pairs, (std::vector<std::pair<std::string, std::int32_t>>{{"a", 1}, {"b", -2}}));
    EXPECT_EQ(read->doc, parse_json_or_throw(R"({"z":[true]})"));
    EXPECT_EQ(read->extra, nlohmann::json("x"));
    // The text has the members in the order of the field list, with pairs before doc, not sorted
    // by name.
    EXPECT_EQ(dump_json(record_json(*read)), R"({"pairs":[["a",1],["b",-2]],"doc":{"z":[true]},"extra":"x"})");
}

// The arguments' wording is the one core::decode_as words the same values with.
template <class V>
struct One {
    // The empty braces start a number at 0 and a bool at false, not at an indeterminate value.
    V v{};
};
// Read through a record because read_record needs a field list. As a template, this one overload
// serves each V, which is deduced from the pointer.
template <class V>
constexpr auto fields_of(const One<V>*) {
    // The key has to match the one expect_decoder_texts wraps its values under.
    return std::tuple{field("v", &One<V>::v)};
}
template <class V>
constexpr std::string_view record_name(const One<V>*) {
    return "One";
}

// Reads each value twice, directly by decode_as and as the single member of a record. No expected
// text is written down: the check is that both succeed with equal values or both fail with equal
// words.
template <class V>
void expect_decoder_texts(const std::vector<nlohmann::json>& values) {
    for (const auto& value : values) {
        SCOPED_TRACE(dump_json(value));
        auto decoded = decode_as<V>(value);
        // The key is left out of the errors because decode_as is given a bare value and has no key
        // to name.
        auto read = read_record<One<V>>(nlohmann::json{{"v", value}}, {.key_in_errors = false});
        // Must hold before either result is opened below. A mismatch leaves this helper, so the
        // remaining values are skipped for this type, while the caller goes on with the next type.
        ASSERT_EQ(bool(decoded), bool(read));
        if (decoded) EXPECT_EQ(read->v, *decoded);
        else EXPECT_EQ(read.error().detail(), decoded.error());
    }
}

TEST(RecordRead, ArgumentWordingIsTheDecoders) {
    // One shared list for all the types, so a value that suits one is an error for another. 65536,
    // 2147483648 and 4294967296 are each one above the largest u16, i32 and u32. The two 19-digit
    // numbers are parsed from text: the first is above i64 but fits u64, the second is the
    // smallest i64, which C++ cannot write as a plain literal.
    const std::vector<nlohmann::json> values{nullptr,
                                             true,
                                             "s",
                                             1.5,
                                             -1,
                                             0,
                                             65536,
                                             2147483648,
                                             4294967296,
                                             parse_json_or_throw("9223372036854775808"),
                                             parse_json_or_throw("-9223372036854775808"),
                                             nlohmann::json::array({"a"}),
                                             nlohmann::json::array({1}),
                                             nlohmann::json::object()};
    expect_decoder_texts<std::string>(values);
    expect_decoder_texts<bool>(values);
    expect_decoder_texts<std::int32_t>(values);
    expect_decoder_texts<std::int64_t>(values);
    expect_decoder_texts<std::uint16_t>(values);
    expect_decoder_texts<std::uint32_t>(values);
    expect_decoder_texts<std::uint64_t>(values);
    expect_decoder_texts<double>(values);
    // The two arrays are for this type: ["a"] reads, and [1] fails on its item and not on the
    // array.
    expect_decoder_texts<std::vector<std::string>>(values);
}

}  // namespace
}  // namespace tarnlex::core
