// The share records: strict reading, base-URL aliases, and their written form.
#include <gtest/gtest.h>

#include "api_config/share_records.h"
#include "core/json_utils.h"

using namespace tarnlex::api_config;

// Each spelling is read into the same `base_url`, but the writer emits `baseURL` alone. The second
// half writes an envelope and reads it back, so the two directions are held to agree.
TEST(ShareRecords, ProfileEnvelopeReadsEveryBaseUrlSpelling) {
    // The key has to be a `std::string`: `+` can't join a string literal to a plain `const char*`.
    for (const std::string key : {"baseURL", "baseUrl", "base_url"}) {
        SCOPED_TRACE(key);
        // The unknown key `extra` sits between known ones and must not make the read fail, though
        // the reader is strict about the fields it knows.
        auto e = parse_ai_profile_envelope(R"({"kind":"ai.profile","v":1,"extra":0,"data":{"name":"n","provider":"p",")" + key +
                                           R"(":"https://u","apiKey":"k","model":"m","hints":{"toolId":"codex","useProxy":true}}})");
        // Stops the test here on a failed read, since the lines below dereference the result.
        ASSERT_TRUE(e) << e.error().display();
        EXPECT_EQ(e->data.base_url, "https://u");
        EXPECT_EQ(e->data.hints, (AiProfileHints{"codex", true}));
    }
    // Only `data` is filled in, so the `kind` and `v` in the expected text come from the
    // envelope's own defaults.
    AiProfileEnvelope e;
    // An unset `toolId` disappears from the text while a `useProxy` of false is written: false is
    // a value, not an absence.
    e.data = {"n", "p", "https://u", "k", "m", AiProfileHints{std::nullopt, false}};
    EXPECT_EQ(core::dump_json(to_json(e)),
              R"({"kind":"ai.profile","v":1,"data":{"name":"n","provider":"p","baseURL":"https://u","apiKey":"k","model":"m","hints":{"useProxy":false}}})");
    EXPECT_EQ(*parse_ai_profile_envelope(core::dump_json(to_json(e))), e);
}

// Other installations read these texts: keys in this order, an absent hint left out.
TEST(ShareRecords, WrittenByteForByte) {
    // `hints` has two levels of absence: no hints at all drops the key, while hints with neither
    // member set still write `"hints":{}`.
    struct Case {
        std::optional<AiProfileHints> hints;
        std::string text;
    };
    // Left without its closing brace, so each case can either end the object or append `hints`
    // first.
    const std::string head = R"({"name":"n","provider":"p","baseURL":"u","apiKey":"k","model":"m")";
    const Case cases[] = {
        {std::nullopt, head + "}"},
        {AiProfileHints{}, head + R"(,"hints":{}})"},
        {AiProfileHints{"codex", true}, head + R"(,"hints":{"toolId":"codex","useProxy":true}})"},
        {AiProfileHints{"codex", std::nullopt}, head + R"(,"hints":{"toolId":"codex"}})"},
    };
    // Compares text rather than parsed JSON, because parsed objects would be equal whatever their
    // key order.
    for (const auto& c : cases) EXPECT_EQ(core::dump_json(to_json(AiProfileData{"n", "p", "u", "k", "m", c.hints})), c.text);
    EXPECT_EQ(core::dump_json(to_json(ApiProfileFilter{})), "{}");
    // An empty list is not an absent one: `ids` is set but holds nothing, so it is written as
    // `[]`, where the unset filter above gives `{}`.
    EXPECT_EQ(core::dump_json(to_json(ApiProfileFilter{std::vector<std::string>{"a"}, std::vector<std::string>{}})),
              R"({"toolIds":["a"],"ids":[]})");
    // A null manifest is written out, unlike an absent hint. The keys inside `data` come out
    // sorted (b, a goes in, a, b comes out), while the envelope's own keys keep their fixed order.
    EXPECT_EQ(core::dump_json(to_json(AiProfileBundleEnvelope{"ai.profile.bundle", 1, nullptr, {{"b", 1}, {"a", 2}}})),
              R"({"kind":"ai.profile.bundle","v":1,"manifest":null,"data":{"a":2,"b":1}})");
}

// The exact error text is pinned. A wrong type in a plain field names that field; a wrong type
// where a record belongs names the expected struct instead.
TEST(ShareRecords, ReadingErrorsNameTheField) {
    // The required members except the base URL, without braces, so each case supplies its own
    // spelling, two of them, or none.
    const std::string data = R"("name":"n","provider":"p","apiKey":"k","model":"m")";
    // Two aliases together count as one field given twice, reported as `baseURL`. A wrong type is
    // reported under the spelling the text used, as with `base_url`.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"kind":"ai.profile","v":1,"data":{)" + data + R"(,"baseUrl":"u","base_url":"u"}})", "duplicate field `baseURL`"},
        {R"({"kind":"ai.profile","v":1,"data":{)" + data + "}}", "missing field `baseURL`"},
        {R"({"kind":"ai.profile","v":1,"data":{)" + data + R"(,"baseURL":1}})", "invalid type: integer `1`, expected a string at field `baseURL`"},
        {R"({"kind":"ai.profile","v":1,"data":{)" + data + R"(,"base_url":null}})", "invalid type: null, expected a string at field `base_url`"},
        {R"({"kind":"ai.profile","v":1,"data":{)" + data + R"(,"baseURL":"u","hints":"x"}})",
         "invalid type: string \"x\", expected struct AiProfileHints"},
        {R"({"kind":"ai.profile","v":1,"data":{)" + data + R"(,"baseURL":"u","hints":{"useProxy":1}}})",
         "invalid type: integer `1`, expected a boolean at field `useProxy`"},
        {R"({"kind":"ai.profile","v":1,"data":[]})", "invalid type: sequence, expected struct AiProfileData"},
        {R"({"kind":"ai.profile","v":"1","data":{}})", "invalid type: string \"1\", expected u64 at field `v`"},
        {R"({"kind":1,"v":1,"data":{}})", "invalid type: integer `1`, expected a string at field `kind`"},
        {R"({"v":1,"data":{}})", "missing field `kind`"},
        {R"({"kind":"ai.profile","data":{}})", "missing field `v`"},
        {R"({"kind":"ai.profile","v":1})", "missing field `data`"},
        {"[1]", "invalid type: sequence, expected struct AiProfileEnvelope"},
    };
    // A successful read becomes an empty string, so a text that is wrongly accepted fails against
    // its expected message.
    for (const auto& [text, error] : cases) {
        const auto read = parse_ai_profile_envelope(text);
        EXPECT_EQ(read ? "" : read.error().detail(), error) << text;
    }
    // Null is accepted for the optional `hints` and reads as absent, whereas a null base URL is an
    // error above.
    auto hints = parse_ai_profile_envelope(R"({"kind":"ai.profile","v":1,"data":{)" + data + R"(,"base_url":"u","hints":null}})");
    ASSERT_TRUE(hints) << hints.error().display();
    EXPECT_EQ(hints->data.hints, std::nullopt);
    EXPECT_EQ(hints->data.base_url, "u");

    // An empty expected error means the read succeeds. `manifest` and `data` must be present but
    // may be null, and `1.0` is refused for `v` although its value is whole.
    const std::pair<std::string, std::string> bundles[] = {
        {R"({"kind":"ai.profile.bundle","v":1,"manifest":null,"data":null})", ""},
        {R"({"kind":"ai.profile.bundle","v":1,"manifest":{}})", "missing field `data`"},
        {R"({"kind":"ai.profile.bundle","v":1.0,"manifest":{},"data":{}})", "invalid type: floating point `1.0`, expected u64 at field `v`"},
        {R"("x")", "invalid type: string \"x\", expected struct AiProfileBundleEnvelope"},
    };
    for (const auto& [text, error] : bundles) {
        const auto read = parse_ai_profile_bundle_envelope(text);
        EXPECT_EQ(read ? "" : read.error().detail(), error) << text;
    }
    // A null list reads like a missing one. A bad element is reported under the list's field name,
    // without its position.
    const std::pair<std::string, std::string> filters[] = {
        {R"({"ids":null})", ""},
        {R"({"ids":"a"})", "invalid type: string \"a\", expected a sequence at field `ids`"},
        {R"({"toolIds":[1]})", "invalid type: integer `1`, expected a string at field `toolIds`"},
        {"[]", "invalid type: sequence, expected struct ApiProfileFilter"},
    };
    for (const auto& [text, error] : filters) {
        const auto read = parse_api_profile_filter(text);
        EXPECT_EQ(read ? "" : read.error().detail(), error) << text;
    }
}

TEST(ShareRecords, RefusedShapes) {
    // Beyond a missing member, these cover a repeated `v`, whose two values agree and are still
    // refused, and a negative `v`, which an unsigned field can't hold.
    const std::vector<std::string> bad = {
        R"({"kind":"ai.profile","v":1,"data":{"name":"n","provider":"p","baseURL":"u","apiKey":"k"}})",  // no model
        R"({"kind":"ai.profile","v":1,"data":{"name":"n","provider":"p","baseURL":"u","baseUrl":"u","apiKey":"k","model":"m"}})",
        R"({"kind":"ai.profile","v":1,"v":1,"data":{"name":"n","provider":"p","baseURL":"u","apiKey":"k","model":"m"}})",
        R"({"kind":"ai.profile","v":-1,"data":{"name":"n","provider":"p","baseURL":"u","apiKey":"k","model":"m"}})",
        R"({"kind":"ai.profile","data":{"name":"n","provider":"p","baseURL":"u","apiKey":"k","model":"m"}})",
    };
    for (const auto& text : bad) EXPECT_FALSE(parse_ai_profile_envelope(text)) << text;
    // The `manifest` key is missing here, which is refused even though a null manifest is
    // accepted.
    EXPECT_FALSE(parse_ai_profile_bundle_envelope(R"({"kind":"ai.profile.bundle","v":1,"data":{}})"));
    // The contents of `manifest` and `data` must survive reading and writing unchanged, down to
    // the empty array.
    auto bundle = parse_ai_profile_bundle_envelope(R"({"kind":"ai.profile.bundle","v":1,"manifest":{"a":1},"data":{"b":[]}})");
    ASSERT_TRUE(bundle);
    EXPECT_EQ(core::dump_json(to_json(*bundle)), R"({"kind":"ai.profile.bundle","v":1,"manifest":{"a":1},"data":{"b":[]}})");
}

TEST(ShareRecords, Filter) {
    // The unknown key is tolerated but not kept: the filter written back below holds `toolIds`
    // alone.
    auto filter = parse_api_profile_filter(R"({"toolIds":["codex"],"other":1})");
    ASSERT_TRUE(filter);
    EXPECT_EQ(filter->tool_ids, (std::vector<std::string>{"codex"}));
    EXPECT_EQ(filter->ids, std::nullopt);
    EXPECT_EQ(core::dump_json(to_json(*filter)), R"({"toolIds":["codex"]})");
    // A repeated key is refused, so neither list silently wins over the other.
    EXPECT_FALSE(parse_api_profile_filter(R"({"ids":["a"],"ids":["b"]})"));
}
