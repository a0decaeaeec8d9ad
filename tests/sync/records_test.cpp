// The sync file's records: the exact text other installations read, and every form the readers
// take, with the errors they answer.
#include <gtest/gtest.h>

#include "core/json_utils.h"
#include "sync/records.h"

namespace tarnlex::sync {
namespace {

// Fills all eight parts with one record or document each and turns every scope flag on. Most
// record fields stay at their defaults, so the expected text pins those defaults as well. The
// export time is a fixed string, which keeps the text the same on every run.
SyncExportData carried_everything() {
    SyncExportData d;
    d.manifest = {1, "6.0.3", "desk", "2025-01-01T00:00:00+00:00", {true, true, true, true, true, true, true, true}};
    d.data.settings = std::vector<std::pair<std::string, std::string>>{{"theme", "dark"}};
    api_config::ApiProfile profile;
    profile.id = "p1";
    d.data.api_profiles = std::vector{profile};
    database::Snippet snippet;
    snippet.id = "s1";
    snippet.variables = {"name"};
    d.data.snippets = std::vector{snippet};
    database::Session session;
    session.id = "x1";
    d.data.sessions = std::vector{session};
    sessions::ProjectMemory memory;
    memory.id = "m1";
    d.data.project_memories = std::vector{memory};
    // The keys are given out of order on purpose: nlohmann::json sorts them, so "z" before "a" is
    // written as "a" before "z", and "y" comes after "b". The number 1.0 must keep its fraction
    // and not turn into 1.
    d.data.claude_config_json = core::parse_json_or_throw(R"({"z":1,"a":{"y":[1.0,2,-3],"b":null}})");
    // An empty document is still a present part and must be written as {}, not left out.
    d.data.claude_settings_json = nlohmann::json::object();
    // A carried document need not be an object; a bare string travels as it is.
    d.data.claude_credentials_json = nlohmann::json("text");
    return d;
}

// Members in field order, an absent part left out, another tool's document as it was read.
TEST(SyncRecords, TheFileIsWrittenByteForByte) {
    // Dumped without an indent, so the whole text is on one line. An unset field inside a record,
    // such as project_path, is written as null, whereas a part that is absent has no key at all.
    EXPECT_EQ(core::dump_json(to_json(carried_everything())),
              R"({"manifest":{"version":1,"app_version":"6.0.3","device_name":"desk","exported_at":"2025-01-01T00:00:00+00:00",)"
              R"("scope":{"settings":true,"api_profiles":true,"snippets":true,"sessions":true,"project_memories":true,)"
              R"("claude_config":true,"claude_settings":true,"claude_credentials":true}},)"
              R"("data":{"settings":[["theme","dark"]],)"
              R"("api_profiles":[{"id":"p1","name":"","provider":"","api_key":"","base_url":"","is_active":false,"tool_id":"",)"
              R"("model":"","use_proxy":false,"key_auth_type":"auto","auth_type":"api_key","oauth_payload":null,)"
              R"("workspace_id":"local","created_at":"","updated_at":""}],)"
              R"("snippets":[{"id":"s1","title":"","content":"","category":"","is_template":false,"variables":["name"],)"
              R"("use_count":0,"created_at":"","updated_at":"","from_agent":false}],)"
              R"("sessions":[{"id":"x1","title":"","project_path":null,"is_favorite":false,"is_locked":false,"status":"",)"
              R"("last_message":null,"claude_session_id":null,"color":null,"provider_id":"","cli_args":null,)"
              R"("has_memory":false,"model":"","effort":null,"forked_from_cli_session_id":null,"workspace_id":"local",)"
              R"("created_at":"","updated_at":"","deleted_at":null,"binding_state":null,"title_source":null}],)"
              R"("project_memories":[{"id":"m1","project_path":"","title":"","content":"","category":"","tags":"",)"
              R"("source_session_id":null,"source_session_title":null,"jsonl_path":null,"is_auto":false,)"
              R"("created_at":"","updated_at":""}],)"
              R"("claude_config_json":{"a":{"b":null,"y":[1.0,2,-3]},"z":1},"claude_settings_json":{},)"
              R"("claude_credentials_json":"text"}})");

    // The opposite extreme: no part is set, so data is {}, yet all eight scope flags are still
    // written as false. This goes through export_to_json, which indents by two blanks.
    SyncExportData empty;
    empty.manifest.exported_at = "t";
    EXPECT_EQ(export_to_json(empty).value(),
              "{\n  \"manifest\": {\n    \"version\": 1,\n    \"app_version\": \"\",\n    \"device_name\": \"\",\n"
              "    \"exported_at\": \"t\",\n    \"scope\": {\n      \"settings\": false,\n      \"api_profiles\": false,\n"
              "      \"snippets\": false,\n      \"sessions\": false,\n      \"project_memories\": false,\n"
              "      \"claude_config\": false,\n      \"claude_settings\": false,\n      \"claude_credentials\": false\n"
              "    }\n  },\n  \"data\": {}\n}");
}

TEST(SyncRecords, WhatIsWrittenReadsBackToTheSameText) {
    // Comparing texts covers every written field at once: a reader that dropped or changed one
    // would show up in the second export.
    const auto text = export_to_json(carried_everything()).value();
    const auto read = parse_export_data(text);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(export_to_json(*read).value(), text);
}

TEST(SyncRecords, ReadersTakeEveryFormAndNameWhatIsWrong) {
    // The scope in its array form, where position names the flag: the second value is
    // api_profiles.
    const std::string scope = R"([false,true,false,false,false,false,false,false])";
    // Version 2 is used although exports write 1, which shows that reading does not refuse another
    // manifest version.
    const std::string manifest = R"({"version":2,"app_version":"a","device_name":"d","exported_at":"t","scope":)" + scope + "}";
    struct Case {
        std::string text;
        std::string error;  // empty: reads
    };
    // The first three cases read. Objects may be given as arrays of their fields in order, an
    // unknown member such as "x" is ignored, and a part that is null counts as absent. The rest
    // pin which error wins when several apply: a manifest with only app_version is reported for
    // version, the first field it lacks; a version of the wrong type is reported before the fields
    // missing after it; and a repeated manifest is reported although the empty one also lacks its
    // fields.
    const std::vector<Case> cases = {
        {R"({"manifest":)" + manifest + R"(,"data":{}})", ""},
        {R"({"manifest":[1,"a","d","t",)" + scope + R"(],"data":[null,null,null,null,null,null,null,null],"x":1})", ""},
        {R"({"manifest":)" + manifest + R"(,"data":{"settings":null,"claude_config_json":null,"snippets":[]}})", ""},
        {R"({"manifest":)" + manifest + R"(,"data":{"sessions":[["x"]]}})",
         "invalid length 1, expected struct Session with 21 elements"},
        {R"({"manifest":)" + manifest + R"(,"data":[null]})", "invalid length 1, expected struct SyncDataPayload with 8 elements"},
        {R"({"manifest":)" + manifest + R"(,"data":{"settings":[["a"]]}})",
         "invalid type: sequence, expected a tuple of size 2 at field `settings`"},
        {R"({"manifest":)" + manifest + R"(,"data":{"settings":[["a",1]]}})",
         "invalid type: integer `1`, expected a string at field `settings`"},
        {R"({"manifest":)" + manifest + R"(,"data":{"settings":{}}})", "invalid type: map, expected a sequence at field `settings`"},
        {R"({"manifest":)" + manifest + R"(,"data":5})", "invalid type: integer `5`, expected struct SyncDataPayload"},
        {R"({"manifest":)" + manifest + "}", "missing field `data`"},
        {R"({"manifest":{"app_version":"a"},"data":{}})", "missing field `version`"},
        {R"({"manifest":{"version":"1"},"data":{}})", "invalid type: string \"1\", expected u32 at field `version`"},
        {R"({"manifest":{"version":1,"app_version":"a","device_name":"d","exported_at":"t"},"data":{}})",
         "missing field `scope`"},
        {R"({"data":{}})", "missing field `manifest`"},
        {"[]", "invalid length 0, expected struct SyncExportData with 2 elements"},
        {R"({"manifest":{},"manifest":{}})", "duplicate field `manifest`"},
    };
    for (const auto& c : cases) {
        const auto read = parse_export_data(c.text);
        // The error is touched only when the expectation fails, because gtest evaluates the
        // streamed message on failure alone. The other branch compares the whole detail, so extra
        // words in an error break the test.
        if (c.error.empty()) EXPECT_TRUE(read) << c.text << ": " << read.error().display();
        else EXPECT_EQ(read ? "" : read.error().detail(), c.error) << c.text;
    }
}

}  // namespace
}  // namespace tarnlex::sync
