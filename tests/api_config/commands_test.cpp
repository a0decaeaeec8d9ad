// The API profile commands through the dispatcher: argument decoding (a copy item as an object
// or as an array), JSON answers and rejection texts.
#include <gtest/gtest.h>

#include "api_config/fixture.h"
#include "commands/groups.h"
#include "core/json_utils.h"
#include "ipc/dispatcher.h"
#include "ipc/registrar.h"
#include "ipc/test_transport.h"
#include "startup/app_state.h"

using namespace tarnlex;
using namespace tarnlex::api_config::testing;
using ipc::Reply;
using nlohmann::json;

namespace {

// Members are destroyed in reverse order: the transport goes before the dispatcher it was built
// on, and the dispatcher before the temporary home and database its commands use. Keep the
// transport last.
struct Commands {
    ProfileDb t;
    ClaudeHome home;
    ipc::Dispatcher dispatcher;
    std::unique_ptr<ipc::TestTransport> transport;

    // The state is handed to the dispatcher before the commands are registered, and the transport
    // is made once both are in place. Only db is set in the state, so a command that needs another
    // part of it cannot be tested with this fixture as it stands.
    Commands() {
        auto state = std::make_shared<startup::AppState>();
        state->db = t.db;
        dispatcher.shared().manage(state);
        ipc::Registrar reg(dispatcher);
        commands::register_api_config_commands(reg);
        commands::register_profile_rotation_commands(reg);
        transport = std::make_unique<ipc::TestTransport>(dispatcher);
    }
    Reply call(const std::string& name, json args = json::object()) { return transport->call(name, std::move(args)); }
};

}  // namespace

TEST(ApiConfigCommands, CreateListCopyAndEnvironment) {
    Commands c;
    // Arguments use camelCase names while the answer uses the column-style names with underscores,
    // so apiKey comes back as api_key.
    Reply created = c.call("create_api_profile", {{"name", "relay"}, {"provider", "custom"}, {"apiKey", "sk-1"},
                                                  {"baseUrl", "http://127.0.0.1:8080"}, {"keyAuthType", "auth_token"}});
    ASSERT_EQ(created.kind, Reply::Kind::resolved) << created.message;
    const json profile = tarnlex::core::parse_json_or_throw(created.json);
    const std::string id = profile["id"];
    EXPECT_EQ(profile["api_key"], "sk-1");
    EXPECT_EQ(profile["key_auth_type"], "auth_token");
    // On a const json, operator[] requires the key to exist. The field therefore has to be present
    // as null, not left out.
    EXPECT_EQ(profile["oauth_payload"], nullptr);

    Reply candidates = c.call("list_workspace_copy_candidates", {{"sourceWorkspace", "local"}, {"targetWorkspace", "remote:h"}, {"toolId", "claude-code"}});
    ASSERT_EQ(candidates.kind, Reply::Kind::resolved);
    EXPECT_EQ(tarnlex::core::parse_json_or_throw(candidates.json)[0]["urlRisk"], "local-only");

    // The object item leaves out the fields it does not set, while the array item gives all three
    // by position. The unknown source "missing" is reported in errors; it neither rejects the
    // command nor stops the other copy.
    Reply copied = c.call("copy_profiles_to_workspace",
                          {{"items", json::array({{{"sourceProfileId", id}, {"baseUrlOverride", "https://relay/"}},
                                                  json::array({"missing", nullptr, nullptr})})},
                           {"targetWorkspace", "remote:h"}});
    ASSERT_EQ(copied.kind, Reply::Kind::resolved) << copied.message;
    const json result = tarnlex::core::parse_json_or_throw(copied.json);
    EXPECT_EQ(result["created"].size(), 1u);
    EXPECT_EQ(result["errors"], json::array({"源档案 missing 已不存在"}));
    Reply listed = c.call("list_api_profiles_in_workspace", {{"workspaceId", "remote:h"}, {"toolId", "claude-code"}});
    EXPECT_EQ(tarnlex::core::parse_json_or_throw(listed.json)[0]["base_url"], "https://relay");
    // The original in the local workspace and its one copy make two; the failed item left no row.
    EXPECT_EQ(tarnlex::core::parse_json_or_throw(c.call("list_all_api_profiles_across_tools").json).size(), 2u);

    // Creating and copying activate nothing, so there is no active profile and the environment is
    // empty.
    EXPECT_EQ(c.call("get_active_api_profile").json, "null");
    EXPECT_EQ(c.call("get_workspace_active_env", {{"workspaceId", "local"}, {"toolId", "claude-code"}}).json, "{}");
    Reply refused = c.call("remove_env_var", {{"key", "PATH"}});
    ASSERT_EQ(refused.kind, Reply::Kind::rejected);
    EXPECT_EQ(refused.message, "不允许移除环境变量: PATH");
    Reply missing = c.call("delete_api_profile", {{"id", "nope"}});
    EXPECT_EQ(missing.message, "未找到: API 配置 'nope' 不存在");
    // The fixture's fresh home has no credentials file, so the import fails on the login and not
    // on the name.
    Reply import = c.call("import_claude_oauth_as_profile", {{"name", "acct"}});
    EXPECT_EQ(import.message, "读取 Claude 凭证失败：本机未登录 OAuth 账号");
}

TEST(ApiConfigCommands, RotationArgumentsAreDecodedStrictly) {
    Commands c;
    const std::string id = c.t.add("A");
    // The first entry is complete and the second lacks its third element. Decoding covers the
    // whole list before anything is stored, so the good entry is not applied either and the order
    // stays 0.
    Reply bad_entry = c.call("set_rotation_order", {{"entries", json::array({json::array({id, 4, false}), json::array({id, 5})})}});
    ASSERT_EQ(bad_entry.kind, Reply::Kind::rejected);
    EXPECT_EQ(c.t.scalar("SELECT rotation_order FROM api_profiles WHERE id = '" + id + "'"), "0");
    ASSERT_EQ(c.call("set_rotation_order", {{"entries", json::array({json::array({id, 4, false})})}}).kind, Reply::Kind::resolved);
    // Order and enrolment are read as one string: position 4, and false stored as 0.
    EXPECT_EQ(c.t.scalar("SELECT rotation_order || '/' || rotation_enrolled FROM api_profiles WHERE id = '" + id + "'"), "4/0");

    // Every field but proactive_threshold is given. The rejection has to name the absent field and
    // may not fill in a default.
    json config = {{"workspace_id", "local"}, {"tool_id", "claude-code"}, {"enabled", true}, {"max_switches_per_hour", 0},
                   {"resume_prompt", ""}, {"preflight_check", true}, {"proactive_enabled", false}};
    Reply missing = c.call("set_rotation_config", {{"config", config}});
    ASSERT_EQ(missing.kind, Reply::Kind::rejected);
    EXPECT_NE(missing.message.find("proactive_threshold"), std::string::npos) << missing.message;
    config["proactive_threshold"] = 100;
    ASSERT_EQ(c.call("set_rotation_config", {{"config", config}}).kind, Reply::Kind::resolved);
    Reply stored = c.call("get_rotation_config", {{"workspaceId", "local"}, {"toolId", "claude-code"}});
    // Values out of range are adjusted, not refused: 0 switches per hour is stored as 1, and a
    // threshold of 100 as 99.
    EXPECT_EQ(tarnlex::core::parse_json_or_throw(stored.json)["max_switches_per_hour"], 1);
    EXPECT_EQ(tarnlex::core::parse_json_or_throw(stored.json)["proactive_threshold"], 99);

    Reply pick = c.call("pick_next_rotation_profile", {{"workspaceId", "local"}, {"toolId", "claude-code"}});
    // The only profile was taken out of the rotation above, so there is nothing to pick. That is a
    // normal answer with null fields. Both sides are parsed, so the order of the keys does not
    // matter.
    EXPECT_EQ(tarnlex::core::parse_json_or_throw(pick.json), tarnlex::core::parse_json_or_throw(R"({"profileId":null,"profileName":null,"reason":"exhausted","switchesLastHour":0})"));
    EXPECT_EQ(tarnlex::core::parse_json_or_throw(c.call("get_default_resume_prompt").json),
              "上一步因为 API 额度限制被中断，现在已切换到备用额度。请从中断的地方继续未完成的工作，不要从头开始。");
}
