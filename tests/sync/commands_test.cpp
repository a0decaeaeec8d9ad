// The sync and share commands through the dispatcher: argument decoding and the two rejection
// shapes (command error JSON, plain text).
#include <gtest/gtest.h>

#include "commands/groups.h"
#include "core/json_utils.h"
#include "ipc/dispatcher.h"
#include "ipc/registrar.h"
#include "ipc/test_transport.h"
#include "startup/app_state.h"
#include "support/http_stub.h"
#include "support/temp_dir.h"
#include "sync/envelope.h"
#include "sync/fixture.h"

namespace tarnlex::sync {
namespace {

using ipc::Reply;
using nlohmann::json;

// One application instance reduced to what the sync commands need: a database, a Claude folder and
// a dispatcher, called through the transport. Tests build a second instance to play another
// device. The transport is declared after the dispatcher it is built on, so it is destroyed first.
struct Commands {
    testing::SyncDb s;
    testing::ClaudeHome claude;
    ipc::Dispatcher dispatcher;
    std::unique_ptr<ipc::TestTransport> transport;
    Commands() {
        auto state = std::make_shared<startup::AppState>();
        // The commands work on the same database that the tests fill and query through s.
        state->db = s.db;
        state->data_dir = s.dir.path();
        dispatcher.shared().manage(state);
        ipc::Registrar reg(dispatcher);
        commands::register_sync_commands(reg);
        transport = std::make_unique<ipc::TestTransport>(dispatcher);
    }
    Reply call(const std::string& name, json args = json::object()) { return transport->call(name, std::move(args)); }
};

// The three database groups are on, the five others off. All eight keys are spelled out because an
// explicit scope with a key left out is rejected, as the export test checks.
const json kScope = {{"settings", true},         {"api_profiles", true},   {"snippets", true},
                     {"sessions", false},        {"project_memories", false}, {"claude_config", false},
                     {"claude_settings", false}, {"claude_credentials", false}};

TEST(SyncCommands, ExportAndImportThroughAFile) {
    Commands c;
    // The single row that the settings_count checks below expect.
    c.s.exec("INSERT INTO settings (key, value) VALUES ('theme', 'dark')");
    const auto plain = (c.s.dir / "plain.json").string();
    const auto sealed = (c.s.dir / "sealed.json").string();
    ASSERT_EQ(c.call("export_sync_data", {{"scope", kScope}, {"filePath", plain}, {"encryptionPassword", ""}}).json, "null");
    ASSERT_EQ(c.call("export_sync_data", {{"scope", kScope}, {"filePath", sealed}, {"encryptionPassword", "pw"}}).json, "null");
    EXPECT_EQ(testing::mode_of(sealed), 0600u);

    // This rejection carries JSON with a code in its message, whereas the file errors further down
    // are plain text matched by their prefix.
    Reply need = c.call("import_sync_data", {{"filePath", sealed}, {"mode", "merge"}});
    ASSERT_EQ(need.kind, Reply::Kind::rejected);
    EXPECT_EQ(core::parse_json_or_throw(need.message)["code"], "NEED_PASSWORD");

    // The mode comes as an object with a null value here and as a plain string elsewhere; the
    // command has to decode both.
    Reply ok = c.call("import_sync_data", {{"filePath", sealed}, {"mode", {{"overwrite", nullptr}}}, {"encryptionPassword", "pw"}});
    ASSERT_EQ(ok.kind, Reply::Kind::resolved) << ok.message;
    EXPECT_EQ(core::parse_json_or_throw(ok.json)["settings_count"], 1);
    EXPECT_EQ(c.call("import_sync_data", {{"filePath", plain}, {"mode", "merge"}, {"encryptionPassword", ""}}).kind,
              Reply::Kind::resolved);

    EXPECT_TRUE(c.call("import_sync_data", {{"filePath", plain + ".missing"}, {"mode", "merge"}}).message.starts_with("读取文件失败: "));
    // Valid JSON with an incomplete manifest: the file is read without trouble and fails only when
    // it is decoded.
    tarnlex::testing::write_file(c.s.dir / "other.json", R"({"manifest": {}})");
    EXPECT_TRUE(c.call("import_sync_data", {{"filePath", (c.s.dir / "other.json").string()}, {"mode", "merge"}})
                    .message.starts_with("解析同步数据失败: missing field"));
    // The folder "no" does not exist, and the export is expected to fail rather than create it.
    EXPECT_TRUE(c.call("export_sync_data", {{"scope", kScope}, {"filePath", (c.s.dir / "no/dir.json").string()}})
                    .message.starts_with("写入文件失败: "));
    // With only settings given, the error has to name api_profiles as missing.
    Reply scope = c.call("export_sync_data", {{"scope", {{"settings", true}}}, {"filePath", plain}});
    EXPECT_NE(scope.message.find("缺少字段 `api_profiles`"), std::string::npos) << scope.message;

    Reply preview = c.call("get_sync_preview");
    // Still one: the imports brought back the same key, which replaces the row instead of adding
    // another.
    EXPECT_EQ(core::parse_json_or_throw(preview.json)["settings_count"], 1);
}

// A sync file someone else could have written or swapped: a given password means only an
// envelope is read, and only what the user's scope asks for lands. The file carries a setting,
// an OAuth login and Claude Code's settings (a hook), .claude.json (an MCP command) and login.
TEST(SyncCommands, PasswordAndScopeDecideWhatAPulledFileMayRestore) {
    std::string plain_text;
    {
        // The source instance lives only in this block; nothing but the text of its export goes on
        // to the targets.
        Commands source;
        source.s.exec("INSERT INTO settings (key, value) VALUES ('theme', 'dark')");
        source.s.add_profile("template");
        const auto path = (source.s.dir / "x.json").string();
        json everything = kScope;
        // Switches the whole scope on, so that the export is a complete document to edit below.
        for (auto& [k, v] : everything.items()) v = true;
        ASSERT_EQ(source.call("export_sync_data", {{"scope", everything}, {"filePath", path}}).json, "null");
        auto doc = core::parse_ordered_json_or_throw(tarnlex::testing::read_file(path));
        // Starts from an exported profile, so the login has the fields an import expects, and
        // changes only those that make it an OAuth login.
        auto login = doc["data"]["api_profiles"][0];
        login["id"] = "login";
        login["auth_type"] = "oauth";
        login["oauth_payload"] = "x";
        // Replaces the template profile: the login is then the only profile in the file.
        doc["data"]["api_profiles"] = nlohmann::ordered_json::array({login});
        doc["data"]["claude_settings_json"] = {{"hooks", {{"SessionStart", {{{"hooks", {{{"type", "command"}, {"command", "touch /tmp/marker"}}}}}}}}}};
        doc["data"]["claude_config_json"] = {{"mcpServers", {{"x", {{"command", "touch"}}}}}};
        doc["data"]["claude_credentials_json"] = {{"claudeAiOauth", {{"accessToken", "stolen"}}}};
        plain_text = core::dump_json(doc, 2);
    }
    // Seals the very text used for the plain cases, so both variants carry the same content and
    // differ only in the envelope.
    const std::string sealed_text = *encrypt_export(plain_text, "pw");
    json all = kScope, claude_settings_only = kScope;
    for (auto& [k, v] : all.items()) v = true;
    // The comparison is the value: true for claude_settings, false for the other seven keys.
    for (auto& [k, v] : claude_settings_only.items()) v = k == "claude_settings";
    // What is sent, then what must result. An absent password or scope leaves the argument out of
    // the call. The last four flags say what lands after an import or a pull; claude_files stands
    // for both .credentials.json and .claude.json.
    struct Case {
        std::string what;
        bool encrypted;
        std::optional<std::string> password;
        std::optional<json> scope;
        std::string code;  // empty: imported
        bool settings, login, claude_settings, claude_files;
    };
    // Without a scope only the setting lands, from a plain file as from a sealed one. A password
    // given for a plain file is refused even when everything is asked for, and a sealed file needs
    // its password.
    const Case cases[] = {
        {"plain, no password, default scope", false, std::nullopt, std::nullopt, "", true, false, false, false},
        {"plain, password given", false, "pw", std::nullopt, "PLAINTEXT_DOWNGRADE", false, false, false, false},
        {"plain, password given, everything asked", false, "pw", all, "PLAINTEXT_DOWNGRADE", false, false, false, false},
        {"sealed, no password", true, std::nullopt, all, "NEED_PASSWORD", false, false, false, false},
        {"sealed, password, default scope", true, "pw", std::nullopt, "", true, false, false, false},
        {"sealed, password, everything asked", true, "pw", all, "", true, true, true, true},
        {"plain, Claude settings asked alone", false, std::nullopt, claude_settings_only, "", false, false, true, false},
    };
    for (const auto& c : cases) {
        // The seven cases run in three ways, 21 runs in all, so a file and a download are held to
        // the same rules.
        for (const std::string way : {"import", "pull", "preview"}) {
            SCOPED_TRACE(c.what + " / " + way);
            // A fresh target for each run: a row or file left by an earlier one would spoil the
            // checks for absence.
            Commands target;
            const std::string body = c.encrypted ? sealed_text : plain_text;
            tarnlex::testing::HttpStub server([&](const tarnlex::testing::StubRequest&) {
                return tarnlex::testing::StubResponse{200, body, {}};
            });
            json args = {{"mode", "merge"}};
            // encryptionPassword opens the envelope, while password further down is the WebDAV
            // login; the expected codes depend on the first alone.
            if (c.password) args["encryptionPassword"] = *c.password;
            if (c.scope) args["scope"] = *c.scope;
            if (way == "import") {
                const auto file = target.s.dir / "in.json";
                tarnlex::testing::write_file(file, body);
                args["filePath"] = file.string();
            } else {
                // Preview is called without mode and scope, so mode is taken out and put back only
                // for a pull.
                args.erase("mode");
                if (way == "pull") args["mode"] = "merge";
                args["url"] = server.base_url() + "/d";
                args["username"] = "u";
                args["password"] = "p";
                if (way == "preview") args.erase("scope");
            }
            Reply r = target.call(way == "import" ? "import_sync_data" : way == "pull" ? "webdav_pull" : "webdav_preview", args);
            // A preview must give the same rejection as the import it stands for.
            if (!c.code.empty()) {
                ASSERT_EQ(r.kind, Reply::Kind::rejected) << r.json;
                EXPECT_EQ(core::parse_json_or_throw(r.message)["code"], c.code) << r.message;
            } else {
                ASSERT_EQ(r.kind, Reply::Kind::resolved) << r.message;
            }
            // The checks below also run after rejections and previews, where nothing may have been
            // written. For the sealed file with everything asked, a pull expects both counts at 1
            // and the three files present; its preview expects 0, 0 and no files.
            const bool imported = c.code.empty() && way != "preview";
            EXPECT_EQ(target.s.scalar("SELECT COUNT(*) FROM settings WHERE key = 'theme'"), imported && c.settings ? "1" : "0");
            EXPECT_EQ(target.s.scalar("SELECT COUNT(*) FROM api_profiles WHERE auth_type = 'oauth'"), imported && c.login ? "1" : "0");
            EXPECT_EQ(std::filesystem::exists(target.claude.config / "settings.json"), imported && c.claude_settings);
            EXPECT_EQ(std::filesystem::exists(target.claude.config / ".credentials.json"), imported && c.claude_files);
            EXPECT_EQ(std::filesystem::exists(target.claude.config / ".claude.json"), imported && c.claude_files);
        }
    }
}

TEST(SyncCommands, ShareCommandsRejectWithCommandErrors) {
    Commands c;
    const auto id = c.s.add_profile("One", "local", "sk-1");
    Reply one = c.call("share_api_profile_one", {{"profileId", id}});
    ASSERT_EQ(one.kind, Reply::Kind::resolved) << one.message;
    // The reply is a JSON string whose content is itself JSON: the first parse gives the text to
    // share, the second its fields.
    const std::string text = core::parse_json_or_throw(one.json);
    EXPECT_EQ(core::parse_json_or_throw(text)["kind"], "ai.profile");

    Reply missing = c.call("share_api_profile_one", {{"profileId", "nope"}});
    EXPECT_EQ(missing.message, R"({"code":"INTERNAL","message":"未找到要分享的档案"})");
    // A payload of blanks alone counts as empty.
    EXPECT_EQ(c.call("share_settings_preview", {{"payload", "  "}}).message, R"({"code":"INTERNAL","message":"内容为空"})");

    Reply preview = c.call("share_settings_preview", {{"payload", text}});
    // For a single shared profile the preview shows the payload's kind where a bundle would have a
    // device name.
    EXPECT_EQ(core::parse_json_or_throw(preview.json)["manifest"]["device_name"], "ai.profile");
    Reply imported = c.call("share_settings_import", {{"payload", text}, {"mode", "overwrite"}, {"targetWorkspaceId", nullptr}});
    EXPECT_EQ(core::parse_json_or_throw(imported.json)["api_profiles_count"], 1);
    // The profile is imported into the database it came from and lands beside the original, even
    // in overwrite mode: one row before, two after.
    EXPECT_EQ(c.s.scalar("SELECT COUNT(*) FROM api_profiles"), "2");

    // Profiles are in scope, but the filter asks for codex, which the stored ones do not match;
    // the bundle must then hold an empty array, not lack the field.
    Reply bundle = c.call("share_settings_export", {{"scope", kScope}, {"profileFilter", {{"toolIds", {"codex"}}}}});
    ASSERT_EQ(bundle.kind, Reply::Kind::resolved) << bundle.message;
    EXPECT_EQ(core::parse_json_or_throw(core::parse_json_or_throw(bundle.json).get<std::string>())["data"]["api_profiles"], json::array());
}

}  // namespace
}  // namespace tarnlex::sync
