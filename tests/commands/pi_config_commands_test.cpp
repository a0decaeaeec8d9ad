// Pi's commands through the dispatcher: the answers' shapes and the import items in both forms.
#include <gtest/gtest.h>

#include "commands/groups.h"
#include "core/json_utils.h"
#include "database/database.h"
#include "ipc/dispatcher.h"
#include "ipc/registrar.h"
#include "ipc/test_transport.h"
#include "startup/app_state.h"
#include "support/temp_dir.h"
#include "support/tool_home.h"
#include "support/migrated_database.h"

namespace tarnlex::commands {
namespace {

using ipc::Reply;
using nlohmann::json;
using tarnlex::testing::ScopedEnv;
using tarnlex::testing::ScopedToolHome;

// dir has to be declared before home, because home's initialiser reads the folder's path. HOME
// then points into the temp folder for the whole test, so the user's own Pi files are neither read
// nor changed.
struct PiCommands : ::testing::Test {
    tarnlex::testing::TempDir dir;
    ScopedEnv home{"HOME", dir.path().c_str()};
    // No value means the variable is removed, so Pi's folder falls back to .pi/agent under HOME,
    // which is where the test expects auth.json.
    ScopedToolHome agent{"PI_CODING_AGENT_DIR", std::nullopt};
    ipc::Dispatcher dispatcher;
    std::unique_ptr<ipc::TestTransport> transport;

    void SetUp() override {
        auto state = std::make_shared<startup::AppState>();
        auto db = ::tarnlex::testing::open_migrated_database(dir / "sessions.db");
        // A fatal failure in SetUp makes the framework skip the test body, so the body can rely on
        // the transport being there.
        ASSERT_TRUE(db) << db.error().display();
        state->db = *db;
        state->data_dir = dir.path();
        dispatcher.shared().manage(state);
        ipc::Registrar reg(dispatcher);
        register_pi_config_commands(reg);
        transport = std::make_unique<ipc::TestTransport>(dispatcher);
    }
    // Hands back the raw reply without judging it, since the test looks at resolved and rejected
    // answers alike.
    Reply call(const std::string& name, json args = json::object()) { return transport->call(name, std::move(args)); }
};

TEST_F(PiCommands, AnswersAndItemForms) {
    // The status names this path although nothing has created the file; a missing file counts as
    // no credentials, not as an error.
    const auto auth = (dir / ".pi" / "agent" / "auth.json").string();
    EXPECT_EQ(core::parse_json_or_throw(call("get_pi_auth_status").json), (json{{"authPath", auth}, {"credentials", json::array()}}));
    // Without a stored login or an active profile, each query has its own empty answer: null for
    // detection, false for preparation and an empty object for the environment.
    EXPECT_EQ(call("detect_pi_new_login", {{"provider", "openai"}}).json, "null");
    EXPECT_EQ(call("prepare_pi_new_login", {{"provider", "openai"}}).json, "false");
    EXPECT_EQ(call("get_pi_active_profile_env").json, "{}");

    // The first item is an object with named keys. The second gives its fields by position: source
    // profile, target provider, a slot that may be null, then display name.
    const json items = json::array({json{{"sourceProfileId", "a"}, {"targetProvider", "google"}, {"displayName", "A"}},
                                    json::array({"b", "openai-compat", nullptr, "B"})});
    Reply imported = call("import_pi_cross_profiles", {{"items", items}});
    ASSERT_EQ(imported.kind, Reply::Kind::resolved) << imported.message;
    // An item that fails does not fail the command. The answer resolves and lists one error per
    // item in input order, each led by the display name, so "A" reports source a and "B" reports
    // source b.
    EXPECT_EQ(core::parse_json_or_throw(imported.json),
              (json{{"created", json::array()}, {"errors", {"A：未找到源档案 a", "B：未找到源档案 b"}}}));
    // The provider is a single space, so a check for an empty string alone would let it through.
    Reply blank = call("create_pi_api_profile",
                       {{"name", "n"}, {"provider", " "}, {"apiKey", "k"}, {"baseUrl", ""}, {"model", ""}});
    ASSERT_EQ(blank.kind, Reply::Kind::rejected);
    EXPECT_EQ(blank.message, "请填写 Pi 的 provider（如 openai / anthropic / deepseek）");
}

}  // namespace
}  // namespace tarnlex::commands
