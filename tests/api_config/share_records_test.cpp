// The share and cross-import records: strict reading, base-URL aliases, and their written form.
#include <gtest/gtest.h>

#include "api_config/share_records.h"
#include "core/json_utils.h"

using namespace tarnlex::api_config;

TEST(ShareRecords, ProfileEnvelopeReadsEveryBaseUrlSpelling) {
    for (const std::string key : {"baseURL", "baseUrl", "base_url"}) {
        SCOPED_TRACE(key);
        auto e = parse_ai_profile_envelope(R"({"kind":"ai.profile","v":1,"extra":0,"data":{"name":"n","provider":"p",")" + key +
                                           R"(":"https://u","apiKey":"k","model":"m","hints":{"toolId":"codex","useProxy":true}}})");
        ASSERT_TRUE(e) << e.error().display();
        EXPECT_EQ(e->data.base_url, "https://u");
        EXPECT_EQ(e->data.hints, (AiProfileHints{"codex", true}));
    }
    AiProfileEnvelope e;
    e.data = {"n", "p", "https://u", "k", "m", AiProfileHints{std::nullopt, false}};
    EXPECT_EQ(core::dump_json(to_json(e)),
              R"({"kind":"ai.profile","v":1,"data":{"name":"n","provider":"p","baseURL":"https://u","apiKey":"k","model":"m","hints":{"useProxy":false}}})");
    EXPECT_EQ(*parse_ai_profile_envelope(core::dump_json(to_json(e))), e);
}

TEST(ShareRecords, RefusedShapes) {
    const std::vector<std::string> bad = {
        R"({"kind":"ai.profile","v":1,"data":{"name":"n","provider":"p","baseURL":"u","apiKey":"k"}})",  // no model
        R"({"kind":"ai.profile","v":1,"data":{"name":"n","provider":"p","baseURL":"u","baseUrl":"u","apiKey":"k","model":"m"}})",
        R"({"kind":"ai.profile","v":1,"v":1,"data":{"name":"n","provider":"p","baseURL":"u","apiKey":"k","model":"m"}})",
        R"({"kind":"ai.profile","v":-1,"data":{"name":"n","provider":"p","baseURL":"u","apiKey":"k","model":"m"}})",
        R"({"kind":"ai.profile","data":{"name":"n","provider":"p","baseURL":"u","apiKey":"k","model":"m"}})",
    };
    for (const auto& text : bad) EXPECT_FALSE(parse_ai_profile_envelope(text)) << text;
    EXPECT_FALSE(parse_ai_profile_bundle_envelope(R"({"kind":"ai.profile.bundle","v":1,"data":{}})"));
    auto bundle = parse_ai_profile_bundle_envelope(R"({"kind":"ai.profile.bundle","v":1,"manifest":{"a":1},"data":{"b":[]}})");
    ASSERT_TRUE(bundle);
    EXPECT_EQ(core::dump_json(to_json(*bundle)), R"({"kind":"ai.profile.bundle","v":1,"manifest":{"a":1},"data":{"b":[]}})");
}

TEST(ShareRecords, FilterAndCrossImportItem) {
    auto filter = parse_api_profile_filter(R"({"toolIds":["codex"],"other":1})");
    ASSERT_TRUE(filter);
    EXPECT_EQ(filter->tool_ids, (std::vector<std::string>{"codex"}));
    EXPECT_EQ(filter->ids, std::nullopt);
    EXPECT_EQ(core::dump_json(to_json(*filter)), R"({"toolIds":["codex"]})");
    EXPECT_FALSE(parse_api_profile_filter(R"({"ids":["a"],"ids":["b"]})"));

    auto item = parse_cross_import_item(R"({"sourceProfileId":"s","targetProvider":"openai","displayName":"D"})");
    ASSERT_TRUE(item);
    EXPECT_EQ(item->name, std::nullopt);
    EXPECT_EQ(core::dump_json(to_json(*item)), R"({"sourceProfileId":"s","targetProvider":"openai","displayName":"D"})");
    EXPECT_FALSE(parse_cross_import_item(R"({"sourceProfileId":"s","targetProvider":"openai"})"));
}
