// The sync and share commands through the dispatcher: argument decoding and the two rejection
// shapes (command error JSON, plain text).
#include <gtest/gtest.h>

#include "commands/groups.h"
#include "core/json_utils.h"
#include "ipc/dispatcher.h"
#include "ipc/registrar.h"
#include "ipc/test_transport.h"
#include "startup/app_state.h"
#include "support/temp_dir.h"
#include "sync/fixture.h"

namespace tarnlex::sync {
namespace {

using ipc::Reply;
using nlohmann::json;

struct Commands {
    testing::SyncDb s;
    testing::ClaudeHome claude;
    ipc::Dispatcher dispatcher;
    std::unique_ptr<ipc::TestTransport> transport;
    Commands() {
        auto state = std::make_shared<startup::AppState>();
        state->db = s.db;
        state->data_dir = s.dir.path();
        dispatcher.shared().manage(state);
        ipc::Registrar reg(dispatcher);
        commands::register_sync_commands(reg);
        transport = std::make_unique<ipc::TestTransport>(dispatcher);
    }
    Reply call(const std::string& name, json args = json::object()) { return transport->call(name, std::move(args)); }
};

const json kScope = {{"settings", true},         {"api_profiles", true},   {"snippets", true},
                     {"sessions", false},        {"project_memories", false}, {"claude_config", false},
                     {"claude_settings", false}, {"claude_credentials", false}};

TEST(SyncCommands, ExportAndImportThroughAFile) {
    Commands c;
    c.s.exec("INSERT INTO settings (key, value) VALUES ('theme', 'dark')");
    const auto plain = (c.s.dir / "plain.json").string();
    const auto sealed = (c.s.dir / "sealed.json").string();
    ASSERT_EQ(c.call("export_sync_data", {{"scope", kScope}, {"filePath", plain}, {"encryptionPassword", ""}}).json, "null");
    ASSERT_EQ(c.call("export_sync_data", {{"scope", kScope}, {"filePath", sealed}, {"encryptionPassword", "pw"}}).json, "null");
    EXPECT_EQ(testing::mode_of(sealed), 0600u);

    Reply need = c.call("import_sync_data", {{"filePath", sealed}, {"mode", "merge"}});
    ASSERT_EQ(need.kind, Reply::Kind::rejected);
    EXPECT_EQ(core::parse_json_or_throw(need.message)["code"], "NEED_PASSWORD");

    Reply ok = c.call("import_sync_data", {{"filePath", sealed}, {"mode", {{"overwrite", nullptr}}}, {"encryptionPassword", "pw"}});
    ASSERT_EQ(ok.kind, Reply::Kind::resolved) << ok.message;
    EXPECT_EQ(core::parse_json_or_throw(ok.json)["settings_count"], 1);
    EXPECT_EQ(c.call("import_sync_data", {{"filePath", plain}, {"mode", "merge"}, {"encryptionPassword", "ignored"}}).kind,
              Reply::Kind::resolved);

    EXPECT_TRUE(c.call("import_sync_data", {{"filePath", plain + ".missing"}, {"mode", "merge"}}).message.starts_with("读取文件失败: "));
    tarnlex::testing::write_file(c.s.dir / "other.json", R"({"manifest": {}})");
    EXPECT_TRUE(c.call("import_sync_data", {{"filePath", (c.s.dir / "other.json").string()}, {"mode", "merge"}})
                    .message.starts_with("解析同步数据失败: missing field"));
    EXPECT_TRUE(c.call("export_sync_data", {{"scope", kScope}, {"filePath", (c.s.dir / "no/dir.json").string()}})
                    .message.starts_with("写入文件失败: "));
    Reply scope = c.call("export_sync_data", {{"scope", {{"settings", true}}}, {"filePath", plain}});
    EXPECT_NE(scope.message.find("missing field `api_profiles`"), std::string::npos) << scope.message;

    Reply preview = c.call("get_sync_preview");
    EXPECT_EQ(core::parse_json_or_throw(preview.json)["settings_count"], 1);
}

TEST(SyncCommands, ShareCommandsRejectWithCommandErrors) {
    Commands c;
    const auto id = c.s.add_profile("One", "local", "sk-1");
    Reply one = c.call("share_api_profile_one", {{"profileId", id}});
    ASSERT_EQ(one.kind, Reply::Kind::resolved) << one.message;
    const std::string text = core::parse_json_or_throw(one.json);
    EXPECT_EQ(core::parse_json_or_throw(text)["kind"], "ai.profile");

    Reply missing = c.call("share_api_profile_one", {{"profileId", "nope"}});
    EXPECT_EQ(missing.message, R"({"code":"INTERNAL","message":"未找到要分享的档案"})");
    EXPECT_EQ(c.call("share_settings_preview", {{"payload", "  "}}).message, R"({"code":"INTERNAL","message":"内容为空"})");

    Reply preview = c.call("share_settings_preview", {{"payload", text}});
    EXPECT_EQ(core::parse_json_or_throw(preview.json)["manifest"]["device_name"], "ai.profile");
    Reply imported = c.call("share_settings_import", {{"payload", text}, {"mode", "overwrite"}, {"targetWorkspaceId", nullptr}});
    EXPECT_EQ(core::parse_json_or_throw(imported.json)["api_profiles_count"], 1);
    EXPECT_EQ(c.s.scalar("SELECT COUNT(*) FROM api_profiles"), "2");

    Reply bundle = c.call("share_settings_export", {{"scope", kScope}, {"profileFilter", {{"toolIds", {"codex"}}}}});
    ASSERT_EQ(bundle.kind, Reply::Kind::resolved) << bundle.message;
    EXPECT_EQ(core::parse_json_or_throw(core::parse_json_or_throw(bundle.json).get<std::string>())["data"]["api_profiles"], json::array());
}

}  // namespace
}  // namespace tarnlex::sync
