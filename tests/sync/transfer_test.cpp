// Export and import: round trips through the sync file, overwrite against merge per member,
// one transaction per import, the Claude files and the refusal to export unopenable secrets.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json_utils.h"
#include "database/settings.h"
#include "sync/fixture.h"
#include "sync/transfer.h"
#include "support/temp_dir.h"
#include "support/tool_home.h"

namespace tarnlex::sync {
namespace {

namespace fs = std::filesystem;
using testing::ClaudeHome;
using testing::SyncDb;
using tarnlex::testing::read_file;
using tarnlex::testing::write_file;

// Sets eight scope flags by position. The round-trip test compares the manifest's scope with this
// same value, so it also shows that the flags survive the file.
SyncScope everything() { return {true, true, true, true, true, true, true, true}; }

// One row of each table, an OAuth login and a profile of a remote workspace.
void fill(SyncDb& s) {
    // ASSERT_TRUE needs a function that returns void, and on failure it leaves only fill(), not
    // the test that called it.
    ASSERT_TRUE(database::set_setting(*s.db, s.db->main(), "theme", "dark"));
    ASSERT_TRUE(database::set_setting(*s.db, s.db->main(), "asr.apiKey", "asr-secret"));
    // This key is seeded so that its absence can be proved: the export test expects two settings
    // from these three, while the preview counts three.
    ASSERT_TRUE(database::set_setting(*s.db, s.db->main(), "sync.webdavPassword", "dav-secret"));
    s.add_profile("key one", "local", "sk-one");
    s.add_profile("remote one", "remote:h1", "sk-remote");
    // The auth_type 'oauth' sets this row apart. Export drops it and carries two of the three
    // profiles, while the preview counts three.
    s.exec("INSERT INTO api_profiles (id, name, provider, api_key, base_url, tool_id, model, auth_type, oauth_payload)"
           " VALUES ('oauth-1', 'login', 'anthropic-oauth', '', '', 'claude-code', '', 'oauth', 'enc:v1:x')");
    // The variables column holds JSON text; after export the same value is expected as a list with
    // the one entry "name".
    s.exec("INSERT INTO snippets (id, title, content, category, is_template, variables, use_count)"
           " VALUES ('sn1', 'Greet', 'hello {{name}}', 'general', 1, '[\"name\"]', 3)");
    s.exec("INSERT INTO sessions (id, title, status, provider_id, claude_session_id, created_at, updated_at)"
           " VALUES ('s1', 'First', 'closed', 'claude-code', 'c-1', '2024-01-01 10:00:00', '2024-01-02 10:00:00')");
    // A value in deleted_at puts this session in the trash, so export and preview each see one
    // session although the table has two.
    s.exec("INSERT INTO sessions (id, title, status, provider_id, deleted_at) VALUES ('gone', 'x', 'closed', 'codex', '2024-01-01')");
    s.exec("INSERT INTO project_memories (id, project_path, title, content, category, tags, is_auto)"
           " VALUES ('m1', '/p', 'Build', 'make', 'general', 'a,b', 1)");
}

// Collects, writes and parses again, then returns the parsed copy, so callers check what came
// through the file and not what was read from the tables. EXPECT is used because the ASSERT macros
// don't compile in a function that returns a value.
SyncExportData round_trip(SyncDb& from, const SyncScope& scope) {
    auto collected = collect_export_data(*from.db, scope, std::nullopt, "6.0.3");
    EXPECT_TRUE(collected) << collected.error().display();
    auto text = export_to_json(*collected);
    EXPECT_TRUE(text);
    auto parsed = parse_export_data(*text);
    EXPECT_TRUE(parsed) << parsed.error().display();
    EXPECT_EQ(export_to_json(*parsed).value(), *text);  // reading and writing back is exact
    return *parsed;
}

TEST(SyncTransfer, ExportCarriesTheScopeAndNeverTheLocalSecretsOrLogins) {
    ClaudeHome claude;
    write_file(claude.config / "settings.json", R"({"model": "opus"})");
    write_file(claude.config / ".credentials.json", "not json");
    SyncDb src;
    fill(src);
    const auto data = round_trip(src, everything());
    EXPECT_EQ(data.manifest.app_version, "6.0.3");
    EXPECT_EQ(data.manifest.scope, everything());
    ASSERT_TRUE(data.data.settings);
    const auto& settings = *data.data.settings;
    // The comparison covers order as well: asr.apiKey comes before theme although fill() stored
    // theme first. The API key is expected in plain text, because the file must be usable on
    // another installation.
    EXPECT_EQ(settings, (std::vector<std::pair<std::string, std::string>>{{"asr.apiKey", "asr-secret"}, {"theme", "dark"}}));
    ASSERT_TRUE(data.data.api_profiles);
    ASSERT_EQ(data.data.api_profiles->size(), 2u);  // the OAuth login stays home
    // Profile keys also travel opened, as the plain text given to add_profile.
    EXPECT_EQ((*data.data.api_profiles)[0].api_key, "sk-one");
    EXPECT_EQ(data.data.sessions->size(), 1u);  // the trashed one is not carried
    EXPECT_EQ(data.data.snippets->front().variables, std::vector<std::string>{"name"});
    EXPECT_EQ(data.data.project_memories->front().tags, "a,b");
    EXPECT_EQ(*data.data.claude_settings_json, core::parse_json_or_throw(R"({"model": "opus"})"));
    EXPECT_FALSE(data.data.claude_credentials_json);  // not JSON: left out, not an error
    EXPECT_FALSE(data.data.claude_config_json);       // missing

    // An empty scope is a valid file with an empty payload object.
    auto empty = collect_export_data(*src.db, SyncScope{}, std::nullopt, "6.0.3");
    ASSERT_TRUE(empty);
    EXPECT_EQ(core::parse_json_or_throw(*export_to_json(*empty))["data"], nlohmann::json::object());
}

// A Claude file whose whole text is null carries nothing: the file leaves its key out.
TEST(SyncTransfer, AClaudeFileOfNullIsLeftOut) {
    ClaudeHome claude;
    write_file(claude.config / "settings.json", "null");
    write_file(claude.config / ".credentials.json", R"({"b": 1, "a": 2})");
    SyncDb src;
    // With just two Claude flags set no table is collected, so the payload text below can be
    // compared whole.
    SyncScope scope;
    scope.claude_settings = scope.claude_credentials = true;
    auto collected = collect_export_data(*src.db, scope, std::nullopt, "6.0.3");
    ASSERT_TRUE(collected) << collected.error().display();
    // The input has b before a, but the output is sorted, because nlohmann::json keeps object
    // members in key order by default. A change to an ordered JSON type would alter this text.
    EXPECT_EQ(core::dump_json(to_json(collected->data)), R"({"claude_credentials_json":{"a":2,"b":1}})");
}

TEST(SyncTransfer, AnUnopenableSecretStopsTheExport) {
    SyncDb s;
    // A profile that opens without trouble stands beside the broken one, so the message has to
    // tell them apart.
    s.add_profile("ok", "local", "sk-ok");
    s.exec("INSERT INTO api_profiles (id, name, provider, api_key, base_url, tool_id, model)"
           " VALUES ('broken', 'b', 'custom', 'enc:v1:AAAA', '', 'claude-code', '')");
    SyncScope scope;
    scope.api_profiles = true;
    auto collected = collect_export_data(*s.db, scope, std::nullopt, "1");
    ASSERT_FALSE(collected);
    // The message gives the count 1 although two profiles are in scope: it counts the secrets that
    // fail to open, not the rows that were read. The export gives an error and no partial data.
    EXPECT_NE(collected.error().display().find("有 1 项密钥无法解密"), std::string::npos);

    SyncDb t;
    t.exec("INSERT INTO settings (key, value) VALUES ('suggestion.apiKey', 'enc:v1:AAAA')");
    // The scope is reset before the settings flag is set, so the second failure can come only from
    // the sealed setting and not from the profile table.
    scope = SyncScope{};
    scope.settings = true;
    EXPECT_FALSE(collect_export_data(*t.db, scope, std::nullopt, "1"));
}

TEST(SyncTransfer, OverwriteReplacesOnlyWhatTheFileCarriesAndMergeKeepsEverything) {
    SyncDb src;
    fill(src);
    // The five table flags are on and the three Claude flags are off. This test sets up no
    // ClaudeHome, so the Claude files must stay out of both the export and the import.
    SyncScope scope{true, true, true, true, true, false, false, false};
    const auto data = round_trip(src, scope);

    struct Expect {
        ImportMode mode;
        std::string local_setting, local_profile, local_snippet;
    };
    // Each mode gets a new destination database, so the merge run does not start from what
    // overwrite left.
    for (const auto& e : {Expect{ImportMode::Overwrite, "<none>", "0", "0"}, Expect{ImportMode::Merge, "1", "1", "1"}}) {
        SyncDb dst;
        ASSERT_TRUE(database::set_setting(*dst.db, dst.db->main(), "local.only", "1"));
        ASSERT_TRUE(database::set_setting(*dst.db, dst.db->main(), "sync.webdavPassword", "mine"));
        dst.add_profile("mine", "local", "sk-mine");
        // The file carries profiles for local and remote:h1. Overwrite therefore removes the local
        // "mine" but must leave this one, because its workspace, remote:h9, does not occur in the
        // file.
        dst.add_profile("their remote", "remote:h9", "sk-h9");
        dst.exec("INSERT INTO api_profiles (id, name, provider, api_key, base_url, tool_id, model, auth_type)"
                 " VALUES ('oauth-local', 'login', 'anthropic-oauth', '', '', 'claude-code', '', 'oauth')");
        dst.exec("INSERT INTO snippets (id, title, content) VALUES ('mine', 't', 'c')");
        // This row has the same id as the session in the file but another link, title and dates.
        // It forces the update path, where the title is taken from the file and the link and
        // creation time are kept.
        dst.exec("INSERT INTO sessions (id, title, status, provider_id, claude_session_id, created_at, updated_at)"
                 " VALUES ('s1', 'Old', 'closed', 'claude-code', 'keep-me', '2020-01-01 00:00:00', '2020-01-01 00:00:00')");

        auto result = apply_import(*dst.db, data, e.mode, std::nullopt);
        ASSERT_TRUE(result) << result.error().display();
        // The counts are rows taken from the file, not rows in the table afterwards: theme and
        // asr.apiKey make 2 here, although the destination also holds settings of its own.
        EXPECT_EQ(result->settings_count, 2u);
        EXPECT_EQ(result->api_profiles_count, 2u);
        EXPECT_EQ(result->sessions_count, 1u);
        EXPECT_EQ(dst.scalar("SELECT value FROM settings WHERE key = 'local.only'"),
                  e.local_setting == "1" ? "1" : "<none>");
        EXPECT_EQ(dst.scalar("SELECT COUNT(*) FROM api_profiles WHERE name = 'mine'"), e.local_profile);
        EXPECT_EQ(dst.scalar("SELECT COUNT(*) FROM snippets WHERE id = 'mine'"), e.local_snippet);
        // Never carried by a file, so never removed by one.
        EXPECT_NE(dst.scalar("SELECT value FROM settings WHERE key = 'sync.webdavPassword'"), "<none>");
        EXPECT_EQ(dst.scalar("SELECT COUNT(*) FROM api_profiles WHERE id = 'oauth-local'"), "1");
        EXPECT_EQ(dst.scalar("SELECT COUNT(*) FROM api_profiles WHERE workspace_id = 'remote:h9'"), "1");
        // Imported keys and secrets are stored sealed and read back plain.
        EXPECT_EQ(dst.scalar("SELECT substr(api_key, 1, 7) FROM api_profiles WHERE name = 'key one'"), "enc:v1:");
        // The plain value has to come through get_setting, which opens sealed values; a direct
        // SELECT, as in the check of the profile key, shows the sealed text.
        EXPECT_EQ(*database::get_setting(*dst.db, dst.db->main(), "asr.apiKey").value(), "asr-secret");
        // An existing session keeps its link and creation time.
        EXPECT_EQ(dst.scalar("SELECT claude_session_id || '|' || created_at || '|' || title FROM sessions WHERE id = 's1'"),
                  "keep-me|2020-01-01 00:00:00|First");
        EXPECT_EQ(dst.scalar("SELECT tags FROM project_memories WHERE id = 'm1'"), "a,b");
    }
}

TEST(SyncTransfer, AFailingImportLeavesNothingBehind) {
    SyncDb src;
    fill(src);
    const auto data = round_trip(src, SyncScope{true, true, true, true, true, false, false, false});
    SyncDb dst;
    dst.add_profile("mine", "local", "sk-mine");
    // RAISE(ABORT) in SQLite undoes just the statement that failed and leaves the transaction
    // open. The import must therefore roll back by itself, or the settings, profiles and sessions
    // written before the memories would stay.
    dst.exec("CREATE TRIGGER refuse BEFORE INSERT ON project_memories BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
    auto result = apply_import(*dst.db, data, ImportMode::Overwrite, std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().display().find("disk says no"), std::string::npos);
    EXPECT_EQ(dst.scalar("SELECT COUNT(*) FROM settings WHERE key = 'theme'"), "0");
    // Overwrite deletes "mine" when it succeeds, as the previous test shows. Finding it here
    // proves that deletions are undone along with insertions.
    EXPECT_EQ(dst.scalar("SELECT name FROM api_profiles"), "mine");
    EXPECT_EQ(dst.scalar("SELECT COUNT(*) FROM sessions"), "0");
    // The connection is usable afterwards: no transaction left open.
    dst.exec("DROP TRIGGER refuse");
    EXPECT_TRUE(apply_import(*dst.db, data, ImportMode::Merge, std::nullopt));
}

TEST(SyncTransfer, ClaudeFilesAreReplacedAtomicallyWithABackup) {
    ClaudeHome claude;
    const fs::path creds = claude.config / ".credentials.json";
    write_file(creds, R"({"old": true})");
    // The old file starts out readable by others, so the 0600 found after the import must have
    // been set by it and not inherited.
    fs::permissions(creds, fs::perms(0644));
    // The data is built in memory and handed straight to apply_import. No table member is set, so
    // the import has just the three Claude files to write.
    SyncExportData data;
    data.data.claude_credentials_json = core::parse_json_or_throw(R"({"claudeAiOauth": {"accessToken": "t"}})");
    data.data.claude_settings_json = core::parse_json_or_throw(R"({"env": {}})");
    data.data.claude_config_json = core::parse_json_or_throw(R"({"numStartups": 3})");
    SyncDb dst;
    auto result = apply_import(*dst.db, data, ImportMode::Merge, std::nullopt);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->claude_credentials_restored);
    EXPECT_TRUE(result->claude_settings_restored);
    EXPECT_TRUE(result->claude_config_restored);
    EXPECT_EQ(testing::mode_of(creds), 0600u);
    EXPECT_EQ(core::parse_json_or_throw(read_file(creds))["claudeAiOauth"]["accessToken"], "t");
    int backups = 0;
    // The backup's name ends in a suffix the test does not know in advance, so the folder is
    // searched by prefix. Counting the matches also catches a second backup.
    for (const auto& entry : fs::directory_iterator(claude.config))
        if (entry.path().filename().string().starts_with(".credentials.json.bak.")) {
            ++backups;
            EXPECT_EQ(read_file(entry.path()), R"({"old": true})");
            // The backup holds a login too, so it must be 0600 even though the file it was made
            // from was 0644.
            EXPECT_EQ(testing::mode_of(entry.path()), 0600u);
        }
    EXPECT_EQ(backups, 1);
    EXPECT_EQ(core::parse_json_or_throw(read_file(claude.config / ".claude.json"))["numStartups"], 3);

    // `.claude.json` beside a missing folder is not restored, and the import still succeeds.
    tarnlex::testing::ScopedEnv home("HOME", (claude.home / "gone").c_str());
    // HOME and CLAUDE_CONFIG_DIR both point below the same absent folder, so the lookup finds no
    // existing place, whichever of them it follows.
    tarnlex::testing::ScopedToolHome config("CLAUDE_CONFIG_DIR", (claude.home / "gone" / ".claude").c_str());
    SyncExportData only_config;
    only_config.data.claude_config_json = nlohmann::json::object();
    auto skipped = apply_import(*dst.db, only_config, ImportMode::Merge, std::nullopt);
    ASSERT_TRUE(skipped);
    // A skipped file is reported through its flag and not as an error, so callers must read the
    // flags to learn what was restored.
    EXPECT_FALSE(skipped->claude_config_restored);
    // The import must not create the missing folder to have somewhere to write.
    EXPECT_FALSE(fs::exists(claude.home / "gone"));
}

TEST(SyncTransfer, ExportFilesAreOwnerOnlyAndReadErrorsArePlain) {
    tarnlex::testing::TempDir dir;
    const fs::path path = dir / "export.json";
    // The old text is longer than the new one on purpose: a write that did not truncate would
    // leave its tail after "{}".
    write_file(path, "old content that is longer than the new one");
    fs::permissions(path, fs::perms(0644));
    ASSERT_TRUE(write_export_file(path, "{}"));
    EXPECT_EQ(read_file(path), "{}");
    EXPECT_EQ(testing::mode_of(path), 0600u);
    // Missing parent folders are not created; the write reports its own kind of error.
    EXPECT_TRUE(write_export_file(dir / "no" / "such" / "dir.json", "{}").error().display().starts_with("写入文件失败: "));
    EXPECT_TRUE(read_sync_file(dir / "missing.json").error().display().starts_with("读取文件失败: "));
    // The byte 0xff never occurs in valid UTF-8. Such a file is refused while it is read, with the
    // same message start as a missing file, before a JSON parser sees it.
    write_file(dir / "bad.json", std::string("{\"a\": \"\xff\"}"));
    EXPECT_TRUE(read_sync_file(dir / "bad.json").error().display().starts_with("读取文件失败: "));
}

// A sync file nested past the JSON depth limit is refused as bad JSON, without a crash; one at
// the limit reaches the record checks.
TEST(SyncTransfer, DeeplyNestedFilesAreRefused) {
    struct Case {
        std::size_t depth;
        const char* error_part;
    };
    // The limit is 256 levels. At 10 and 256 the text parses and then fails because the expected
    // members are absent; at 257 the depth itself is refused. A million levels would exhaust the
    // stack of a parser that recurses without a limit.
    const Case cases[] = {{10, "missing field"}, {256, "missing field"}, {257, "nesting deeper"}, {1'000'000, "nesting deeper"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.depth);
        // The outer object is a level too: depth 257 becomes one object around 256 arrays, which
        // is one level more than allowed.
        const std::size_t brackets = c.depth - 1;  // inside the top-level object
        const auto text = R"({"x":)" + std::string(brackets, '[') + std::string(brackets, ']') + "}";
        auto parsed = parse_export_data(text);
        ASSERT_FALSE(parsed);
        EXPECT_NE(parsed.error().display().find(c.error_part), std::string::npos) << parsed.error().display();
    }
}

TEST(SyncTransfer, PreviewCountsTheLocalData) {
    ClaudeHome claude;
    SyncDb s;
    auto fresh = sync_preview(*s.db);
    // Comparing the whole text also fixes the member order, which is not alphabetical, so the
    // preview's to_json must keep the order in which it adds members.
    EXPECT_EQ(core::dump_json(to_json(fresh)),
              R"({"settings_count":0,"api_profiles_count":0,"snippets_count":0,"sessions_count":0,"memories_count":0,)"
              R"("has_claude_config":false,"has_claude_settings":false,"has_claude_credentials":false})");
    fill(s);
    write_file(claude.config / "settings.json", "{}");
    // The file exists but does not parse. The flag below must be false, so it reports a usable
    // file and not mere presence.
    write_file(claude.config / ".credentials.json", "{broken");
    const auto p = sync_preview(*s.db);
    EXPECT_EQ(p.settings_count, 3u);      // the never-exported key counts here
    EXPECT_EQ(p.api_profiles_count, 3u);  // OAuth logins too
    // The trashed session is left out here just as it is in the export, unlike the OAuth profile
    // and the unexported setting.
    EXPECT_EQ(p.sessions_count, 1u);
    EXPECT_TRUE(p.has_claude_settings);
    EXPECT_FALSE(p.has_claude_credentials);
}

}  // namespace
}  // namespace tarnlex::sync
