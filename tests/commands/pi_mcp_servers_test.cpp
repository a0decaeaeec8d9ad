// Pi's MCP server commands through the dispatcher: the server record's defaults and type checks,
// the list's keys and the path shown for a remote workspace.
#include <gtest/gtest.h>

#include "commands/groups.h"
#include "core/json_utils.h"
#include "ipc/dispatcher.h"
#include "ipc/registrar.h"
#include "ipc/test_transport.h"
#include "ssh/pool.h"
#include "support/temp_dir.h"
#include "support/tool_home.h"

using namespace tarnlex;
using nlohmann::json;

namespace {

// agent comes before agent_env because the variable's value is taken from its path. The transport
// is optional so that SetUp can build it once the commands are registered. No database or
// application state is needed here: the servers live in a file in Pi's folder.
class PiMcpCommands : public ::testing::Test {
protected:
    tarnlex::testing::TempDir agent;
    tarnlex::testing::ScopedToolHome agent_env{"PI_CODING_AGENT_DIR", agent.path().c_str()};
    ipc::Dispatcher dispatcher;
    std::optional<ipc::TestTransport> transport;

    void SetUp() override {
        // The pool holds no connections, so whatever is answered for host h1 comes without asking
        // that host.
        dispatcher.shared().manage(std::make_shared<ssh::SshConnectionPool>());
        ipc::Registrar reg(dispatcher);
        commands::register_pi_mcp_server_commands(reg);
        transport.emplace(dispatcher);
    }
    ipc::Reply call(const std::string& name, json args) { return transport->call(name, std::move(args)); }
};

TEST_F(PiMcpCommands, RecordDefaultsListAndPaths) {
    // A null "disabled" counts as not given and becomes false. The other fields left out get
    // defaults too, such as "stdio" for the type and an empty list for args.
    auto added = call("add_pi_mcp_server", {{"server", {{"name", "a"}, {"command", "node"}, {"disabled", nullptr}}}});
    ASSERT_EQ(added.kind, ipc::Reply::Kind::resolved) << added.message;
    auto listed = call("list_pi_mcp_servers", {{"workspaceId", nullptr}});
    ASSERT_EQ(listed.kind, ipc::Reply::Kind::resolved) << listed.message;
    // The answer is compared as text, not as parsed JSON, so a change in the order of the keys
    // fails here as well.
    EXPECT_EQ(listed.json,
              R"([{"name":"a","command":"node","args":[],"env":{},"disabled":false,"serverType":"stdio","url":"","headers":{}}])");

    // A string where a list belongs is refused rather than wrapped into a list.
    auto wrong = call("add_pi_mcp_server", {{"server", {{"name", "b"}, {"args", "x"}}}});
    EXPECT_EQ(wrong.kind, ipc::Reply::Kind::rejected);
    EXPECT_NE(wrong.message.find("expected"), std::string::npos) << wrong.message;
    auto nameless = call("add_pi_mcp_server", {{"server", {{"command", "node"}}}});
    EXPECT_NE(nameless.message.find("缺少字段 `name`"), std::string::npos) << nameless.message;

    // Server "a" was added above, so it is skipped by name before it can replace the stored
    // record. Server "h" is new, but an http server needs an address, so it becomes an error.
    // Neither outcome rejects the command.
    auto imported = call("import_pi_mcp_servers",
                         {{"servers", json::array({{{"name", "a"}}, {{"name", "h"}, {"serverType", "http"}}})}});
    ASSERT_EQ(imported.kind, ipc::Reply::Kind::resolved) << imported.message;
    EXPECT_EQ(imported.json, R"({"imported":[],"skipped":["a"],"errors":["h：http / sse 类型必须填写服务器地址"]})");

    // For the local machine the folder is already resolved to a real path.
    auto local = call("get_pi_mcp_config_path", json::object());
    EXPECT_EQ(tarnlex::core::parse_json_or_throw(local.json), (agent.path() / "pi-mcp-servers.json").string());
    // For a remote workspace the path stays a shell expression, because the variable and HOME have
    // their values on the host. The ":-" form falls back to $HOME/.pi/agent when the variable is
    // unset or empty.
    auto remote = call("get_pi_mcp_config_path", {{"workspaceId", "remote:h1"}});
    EXPECT_EQ(tarnlex::core::parse_json_or_throw(remote.json), "${PI_CODING_AGENT_DIR:-$HOME/.pi/agent}/pi-mcp-servers.json");
}

}  // namespace
