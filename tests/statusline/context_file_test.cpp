// The vendor context the application writes and the runtime model it reads back.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api_config/fixture.h"
#include "core/json_utils.h"
#include "database/settings.h"
#include "secrets/startup_sealing.h"
#include "statusline/context_file.h"
#include "support/db_probe.h"
#include "support/temp_dir.h"

namespace tarnlex::statusline {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarnlex::testing::read_file;
using tarnlex::testing::write_file;

// The id, name and base URL are fixed because the expected documents below spell them out; only
// the provider and the kind of login vary between cases.
api_config::ApiProfile profile(std::string provider, std::string auth_type = "api_key") {
    api_config::ApiProfile p;
    p.id = "p1";
    p.name = "Work";
    p.provider = std::move(provider);
    p.base_url = "https://api.example.com";
    p.auth_type = std::move(auth_type);
    return p;
}

TEST(StatuslineContext, VendorKeyAndDisplayFromProfileAndSettings) {
    using Opt = std::optional<std::string>;
    struct Case {
        const char* name;
        std::optional<api_config::ApiProfile> active;
        // The settings as stored text, where nullopt means that the setting does not exist.
        Opt key, enabled, display;
        // Kept as JSON so that a row can tell null from an empty string: without a profile the
        // vendor is null but the base URL is "".
        json vendor, base_url, quota_key;
        // Off only in the row with the exact text "false"; "False", "0" and a missing setting all
        // leave the quota on.
        bool quota_enabled;
        // A display setting that is not JSON, such as dark, becomes an empty object, while valid
        // JSON of another shape, such as [1,2], is passed on as it is.
        json shown;
    };
    // The vendor follows the provider's exact spelling, so OpenRouter in mixed case gets none. An
    // oauth login hides the profile's base URL. The quota key is handed out only for openrouter:
    // the zhipu row has one stored and still gets null, a key of blanks counts as absent, and "
    // sk-or " keeps its surrounding blanks.
    const Case cases[] = {
        {"no profile", std::nullopt, "k", std::nullopt, std::nullopt, nullptr, "", nullptr, true, json::object()},
        {"oauth", profile("official", "oauth"), "k", "true", "{\"maxWidth\":80}", "anthropic", "", nullptr, true, {{"maxWidth", 80}}},
        {"official", profile("official"), std::nullopt, "False", "dark", "anthropic", "https://api.example.com", nullptr, true, json::object()},
        {"openrouter", profile("openrouter"), " sk-or ", "false", "[1,2]", "openrouter", "https://api.example.com", " sk-or ", false, json::array({1, 2})},
        {"openrouter blank key", profile("openrouter"), "  ", "0", std::nullopt, "openrouter", "https://api.example.com", nullptr, true, json::object()},
        {"letter case", profile("OpenRouter"), "sk-or", std::nullopt, std::nullopt, nullptr, "https://api.example.com", nullptr, true, json::object()},
        {"zhipu", profile("zhipu"), "sk-or", std::nullopt, std::nullopt, "zhipu", "https://api.example.com", nullptr, true, json::object()},
        {"custom", profile("custom"), std::nullopt, std::nullopt, std::nullopt, nullptr, "https://api.example.com", nullptr, true, json::object()},
    };
    for (const auto& c : cases) {
        // Going through text and back compares what a reader of the file would see, not the
        // in-memory form.
        auto doc = core::parse_json_or_throw(core::dump_json(build_context(c.active, c.key, c.enabled, c.display, 42)));
        EXPECT_EQ(doc["v"], 1) << c.name;
        EXPECT_EQ(doc["vendor"], c.vendor) << c.name;
        EXPECT_EQ(doc["baseUrl"], c.base_url) << c.name;
        EXPECT_EQ(doc["quotaKey"], c.quota_key) << c.name;
        EXPECT_EQ(doc["quotaEnabled"], c.quota_enabled) << c.name;
        EXPECT_EQ(doc["display"], c.shown) << c.name;
        EXPECT_EQ(doc["profileId"], c.active ? json("p1") : json(nullptr)) << c.name;
        EXPECT_EQ(doc["writtenAt"], 42) << c.name;
    }
}

// The script reads these bytes: every key in this order, an absent value as null, the display
// setting's own key order kept.
TEST(StatuslineContext, DocumentKeysInTheirOrder) {
    struct Case {
        const char* name;
        std::optional<api_config::ApiProfile> active;
        std::optional<std::string> key, display;
        // Compared as text because nlohmann's plain json sorts object keys: after parsing,
        // {"z":1,"a":2} and {"a":2,"z":1} would be equal and a lost order would go unnoticed.
        std::string bytes;
    };
    const Case cases[] = {
        {"no profile", std::nullopt, std::nullopt, std::nullopt,
         R"({"v":1,"vendor":null,"baseUrl":"","profileId":null,"profileName":null,"quotaKey":null,)"
         R"("quotaEnabled":true,"display":{},"writtenAt":42})"},
        {"openrouter", profile("openrouter"), "sk-or", R"({"z":1,"a":2})",
         R"({"v":1,"vendor":"openrouter","baseUrl":"https://api.example.com","profileId":"p1","profileName":"Work",)"
         R"("quotaKey":"sk-or","quotaEnabled":true,"display":{"z":1,"a":2},"writtenAt":42})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(core::dump_json(build_context(c.active, c.key, std::nullopt, c.display, 42)), c.bytes) << c.name;
}

TEST(StatuslineContext, WrittenOwnerOnlyWithTheActiveProfileAndTheSealedQuotaKey) {
    api_config::testing::install_key_and_vault();
    api_config::testing::ProfileDb store;
    // write_context_file takes no path and finds the Claude folder by itself, so this fixture has
    // to be in place before the call and stay alive until the checks are done.
    api_config::testing::ClaudeHome home;
    // The sealer must be set before the quota key is stored, since the last check expects the
    // column to hold something other than the plain key.
    store.db->set_sealer(secrets::key_slot_sealer());
    const auto id = store.add("Router", "local", "claude-code", "openrouter", "sk-live", "https://openrouter.ai/api");
    store.exec("UPDATE api_profiles SET is_active = 1 WHERE id = '" + id + "'");
    ASSERT_TRUE(database::set_setting(*store.db, store.db->main(), kOpenRouterQuotaKeySetting, "sk-or-quota"));
    ASSERT_TRUE(database::set_setting(*store.db, store.db->main(), kDisplaySetting, "{\"separator\":\"/\"}"));
    // An older file left readable by others is narrowed, and so is its backup.
    const fs::path file = home / ".statusline-context.json";
    write_file(file, "{}");
    fs::permissions(file, fs::perms(0644));

    auto written = write_context_file(*store.db);
    ASSERT_TRUE(written) << written.error();
    auto doc = core::parse_json_or_throw(read_file(file));
    EXPECT_EQ(doc["vendor"], "openrouter");
    EXPECT_EQ(doc["profileId"], id);
    EXPECT_EQ(doc["profileName"], "Router");
    EXPECT_EQ(doc["quotaKey"], "sk-or-quota");
    EXPECT_EQ(doc["display"], (json{{"separator", "/"}}));
    // The mask leaves only the permission bits, so 0600 means read and write for the owner and
    // nothing for others.
    EXPECT_EQ(tarnlex::testing::mode_of(file) & 0777, 0600u);
    // A backup exists because the file was there before the write.
    EXPECT_EQ(tarnlex::testing::mode_of(fs::path(file.string() + ".bak")) & 0777, 0600u);
    // The profile's own key must not reach the file; the only key that belongs there is the
    // separate quota key.
    EXPECT_EQ(read_file(file).find("sk-live"), std::string::npos);
    // Plain SQL reads the column as it is stored, without the unsealing that gave the file its
    // readable key.
    EXPECT_NE(tarnlex::testing::scalar_text(*store.db, "SELECT value FROM settings WHERE key = 'statusline.openrouterQuotaKey'"),
              "sk-or-quota");  // sealed at rest
}

TEST(StatuslineContext, NoClaudeFolderIsAnErrorNotACreatedFolder) {
    api_config::testing::ProfileDb store;
    api_config::testing::ClaudeHome home;
    // The fixture's folder is removed again, so the write has no place to go and must report that.
    fs::remove_all(home.config);
    auto written = write_context_file(*store.db);
    ASSERT_FALSE(written);
    // Only the fixed beginning is compared, as the rest carries the cause of the failure.
    EXPECT_TRUE(written.error().starts_with("写入状态栏上下文失败: ")) << written.error();
    EXPECT_FALSE(fs::exists(home.config));
}

TEST(StatuslineRuntimeModel, RecordsAreReadOnlyForSafeIdsAndRecentWrites) {
    api_config::testing::ClaudeHome home;
    // The clock is passed in, so the age limit can be tested to the millisecond.
    const std::int64_t now = 1'800'000'000'000;
    const std::string id = "session-1234";
    auto put = [&](const std::string& name, const json& doc) { write_file(home / (".model-state/" + name + ".json"), core::dump_json(doc)); };
    auto read = [&](const std::string& session, std::optional<std::string> ws = std::nullopt) {
        // A record that is missing or refused is a successful call with an empty value, so an
        // error fails the test even where no model is expected.
        auto r = get_claude_runtime_model(session, ws, now);
        EXPECT_TRUE(r) << r.error();
        return r ? *r : std::nullopt;
    };
    // The time is exactly six hours old, the oldest age still accepted: 1800000000000 - 21600000 =
    // 1799978400000, the ts expected below. The extra key is ignored, and the camel-case names
    // come back in snake case.
    const json full = {{"sessionId", id},        {"modelId", "claude-opus-4-6[1m]"}, {"displayName", "Opus"},
                       {"effort", "high"},       {"contextWindowSize", 1000000},     {"contextUsedTokens", 5000},
                       {"ts", now - 21'600'000}, {"extra", true}};
    put(id, full);
    auto got = read(id);
    ASSERT_TRUE(got);
    EXPECT_EQ(core::dump_json(to_json(*got)),
              R"({"session_id":"session-1234","model_id":"claude-opus-4-6[1m]","display_name":"Opus","effort":"high",)"
              R"("context_window_size":1000000,"context_used_tokens":5000,"ts":1799978400000})");
    // The same session id finds nothing for a remote workspace, although the local record has just
    // been read.
    EXPECT_FALSE(read(id, "remote:h"));

    struct Case {
        const char* name;
        json patch;
        bool found;
    };
    // One millisecond past six hours is refused, while a time one minute ahead is accepted. A
    // different session id inside the record rules it out, but a missing one does not.
    const Case cases[] = {
        {"one millisecond too old", {{"ts", now - 21'600'001}}, false},
        {"in the future", {{"ts", now + 60'000}}, true},
        {"no time", {{"ts", 0}}, false},
        {"no model", {{"modelId", ""}}, false},
        {"another session", {{"sessionId", "other-session"}}, false},
        {"no session id", {{"sessionId", nullptr}}, true},
    };
    for (const auto& c : cases) {
        json doc = full;
        for (auto& [k, v] : c.patch.items()) {
            // null in a patch stands for a removed key, not for a null value in the file.
            if (v.is_null()) doc.erase(k);
            else doc[k] = v;
        }
        // Each case starts again from the full record and replaces the same file, so its one
        // change alone decides the outcome.
        put(id, doc);
        EXPECT_EQ(read(id).has_value(), c.found) << c.name;
    }
    // Broken JSON is treated like a missing file: no model and no error.
    write_file(home / ".model-state/broken-id.json", "{nope");
    EXPECT_FALSE(read("broken-id"));
    EXPECT_FALSE(read("missing-id"));
    const std::string long_id(65, 'a');
    put(long_id, full);
    EXPECT_FALSE(read(long_id));
    // The session id becomes part of a file name, so an id with a path step, a dot or no
    // characters gives no record.
    EXPECT_FALSE(read("../x"));
    EXPECT_FALSE(read("a.b"));
    EXPECT_FALSE(read(""));
}

}  // namespace
}  // namespace tarnlex::statusline
