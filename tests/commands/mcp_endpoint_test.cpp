// The endpoint and token commands through the dispatcher: their answers' shapes and refusals.
#include <gtest/gtest.h>

#include "commands/groups.h"
#include "core/json_utils.h"
#include "database/database.h"
#include "ipc/dispatcher.h"
#include "ipc/registrar.h"
#include "ipc/test_transport.h"
#include "startup/app_state.h"
#include "support/temp_dir.h"
#include "support/migrated_database.h"

namespace tarnlex::commands {
namespace {

using ipc::Reply;
using nlohmann::json;

// Built afresh inside each test, so every test has its own folder, database and set of commands.
// The order of the members matters: they are destroyed in reverse, so the transport goes before
// the dispatcher it was built on, and the temp folder goes last.
struct McpFixture {
    tarnlex::testing::TempDir dir;
    ipc::Dispatcher dispatcher;
    std::unique_ptr<ipc::TestTransport> transport;

    McpFixture() {
        auto state = std::make_shared<startup::AppState>();
        auto db = ::tarnlex::testing::open_migrated_database(dir / "sessions.db");
        // ASSERT_ macros return from the function they stand in, which a constructor does not
        // allow, so a database that fails to open is thrown and ends the test there.
        if (!db) throw std::runtime_error(db.error().display());
        state->db = *db;
        // Both folders are the one temp folder, so expected paths can be built from dir alone.
        state->data_dir = dir.path();
        state->app_data_dir = dir.path();
        dispatcher.shared().manage(state);
        ipc::Registrar reg(dispatcher);
        register_mcp_endpoint_commands(reg);
        transport = std::make_unique<ipc::TestTransport>(dispatcher);
    }
    // Meant for calls that should succeed: any other outcome is recorded as a failure with the
    // command's name and message, but the test goes on. Expected refusals use the transport
    // directly.
    json call(const std::string& name, json args = json::object()) {
        Reply reply = transport->call(name, std::move(args));
        EXPECT_EQ(reply.kind, Reply::Kind::resolved) << name << ": " << reply.message;
        return core::parse_json(reply.json);
    }
};

TEST(McpEndpointCommands, TokensAreCreatedListedAndDeleted) {
    McpFixture f;
    // Names and scope ids come back trimmed and the ids sorted: " ci " becomes "ci", and
    // "remote:h1", " local" becomes "local", "remote:h1".
    auto created = f.call("create_mcp_token", {{"name", " ci "}, {"scopeWorkspaceIds", {"remote:h1", " local"}}});
    EXPECT_EQ(created["name"], "ci");
    EXPECT_EQ(created["scopeWorkspaceIds"], (json{"local", "remote:h1"}));
    EXPECT_EQ(created["ipAllowlist"], nullptr);
    EXPECT_EQ(created["revoked"], false);
    EXPECT_EQ(created["token"].get<std::string>().size(), 43u);

    auto listed = f.call("list_mcp_tokens");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], created["id"]);
    // The token's text is part of the creation answer alone; the list leaves the key out.
    EXPECT_FALSE(listed[0].contains("token"));

    // A name of two spaces is empty once trimmed, so it is refused. The empty list at the end also
    // shows that this attempt stored nothing.
    Reply blank = f.transport->call("create_mcp_token", json{{"name", "  "}});
    ASSERT_EQ(blank.kind, Reply::Kind::rejected);
    EXPECT_EQ(blank.message, "参数无效: token 名称不能为空");

    EXPECT_EQ(f.call("delete_mcp_token", {{"id", created["id"]}}), nullptr);
    // Deleting an unknown id gives the same null as deleting a stored one, so a caller may safely
    // repeat a delete.
    EXPECT_EQ(f.call("delete_mcp_token", {{"id", "missing"}}), nullptr);
    EXPECT_TRUE(f.call("list_mcp_tokens").empty());
}

TEST(McpEndpointCommands, EndpointInfoBeforeTheEndpointStarted) {
    McpFixture f;
    auto info = f.call("mcp_endpoint_info");
    // The path is worked out from the data folder and answered even while nothing serves there;
    // the port and instance id stay null until then.
    EXPECT_EQ(info["endpointPath"], (f.dir / "mcp-rpc.json").string());
    EXPECT_EQ(info["port"], nullptr);
    EXPECT_EQ(info["serving"], false);
    EXPECT_EQ(info["instanceId"], nullptr);
    EXPECT_EQ(info["flavor"], "prod");
}

}  // namespace
}  // namespace tarnlex::commands
