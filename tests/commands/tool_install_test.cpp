// The installation commands through the dispatcher: the state they reach, their rejection
// texts, and progress travelling as one JSON string per event.
#include <gtest/gtest.h>
#include <mutex>

#include "commands/groups.h"
#include "core/json_utils.h"
#include "database/database.h"
#include "database/settings.h"
#include "ipc/dispatcher.h"
#include "ipc/events.h"
#include "ipc/registrar.h"
#include "ipc/test_transport.h"
#include "startup/app_state.h"
#include "support/http_stub.h"
#include "support/temp_dir.h"
#include "support/migrated_database.h"

using namespace tarnlex;
using tarnlex::testing::HttpStub;
using tarnlex::testing::ScopedEnv;
using tarnlex::testing::StubRequest;
using tarnlex::testing::StubResponse;
using tarnlex::testing::TempDir;
using nlohmann::json;

namespace {

// Registers both groups of installation commands over a fresh database. The state is shared with
// the dispatcher, so a setting a test writes is what the commands read.
class InstallCommands : public ::testing::Test {
protected:
    TempDir dir;
    // Declared after dir, whose path it uses, and before the dispatcher and the state, so the
    // variable is set by the time they are built.
    ScopedEnv log_dir{"TARNLEX_LOG_DIR", (dir / "logs").c_str()};
    ipc::Dispatcher dispatcher;
    std::shared_ptr<startup::AppState> state = std::make_shared<startup::AppState>();
    std::optional<ipc::TestTransport> transport;

    void SetUp() override {
        state->db = *::tarnlex::testing::open_migrated_database(dir / "sessions.db");
        dispatcher.shared().manage(state);
        ipc::Registrar reg(dispatcher);
        commands::register_claude_install_commands(reg);
        commands::register_tool_install_commands(reg);
        transport.emplace(dispatcher);
    }
    ipc::Reply call(const std::string& name, json args) { return transport->call(name, std::move(args)); }
};

}  // namespace

TEST_F(InstallCommands, RejectionsAreThePlainTexts) {
    EXPECT_EQ(call("install_tool_version", {{"toolId", "grok"}, {"version", ""}}).message, "未知工具: grok");
    EXPECT_EQ(call("list_tool_versions", {{"toolId", "nope"}}).message, "未知工具: nope");
    // A text that names a package is not a version; it is refused and repeated in full.
    EXPECT_EQ(call("install_claude_code", {{"version", "npm:other@1"}}).message, "无效的版本号: npm:other@1");
    // The tool is known here but the version is left out, so the call is rejected. Just the kind
    // is compared, not the wording.
    auto missing = call("install_tool_version", {{"toolId", "codex"}});
    EXPECT_EQ(missing.kind, ipc::Reply::Kind::rejected);
}

TEST_F(InstallCommands, ScriptInstallerProgressArrivesAsJsonStrings) {
    // Answers any request with a one-line shell script, whose output is the word done.
    HttpStub server([](const StubRequest&) { return StubResponse{200, "echo done\n", {}}; });
    // Must be stored before the call, since the command takes the script's address from this
    // setting. It then fetches from the stub and needs no network.
    ASSERT_TRUE(database::set_setting(*state->db, state->db->main(), "install.antigravityScriptUrl",
                                      server.base_url() + "/cli/install.sh"));
    std::mutex mu;
    std::vector<ipc::Event> seen;
    // Events may be delivered on another thread, hence the lock. The mutex and the list are
    // declared before the subscription so that they outlive it.
    auto sub = ipc::subscribe([&](const ipc::Event& e) {
        std::lock_guard lock(mu);
        seen.push_back(e);
    });
    auto reply = call("install_antigravity_cli", json::object());
    ASSERT_EQ(reply.kind, ipc::Reply::Kind::resolved) << reply.message;
    EXPECT_EQ(tarnlex::core::parse_json_or_throw(reply.json), "Antigravity CLI 安装完成");
    std::lock_guard lock(mu);
    // The count is taken right after the reply, so the progress events have to be delivered before
    // the command answers.
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& e : seen) {
        EXPECT_EQ(e.name, "tool-install-progress");
        EXPECT_TRUE(e.payload.is_string());
    }
    // The middle event is the script's own output, with its line end kept.
    EXPECT_EQ(seen[1].payload, "done\n");
}
