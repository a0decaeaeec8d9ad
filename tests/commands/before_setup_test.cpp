// Commands that reach the database, called before set-up made it: each is refused with the one
// text rather than reaching a missing database.
#include <gtest/gtest.h>

#include "commands/groups.h"
#include "ipc/dispatcher.h"
#include "ipc/registrar.h"
#include "ipc/test_transport.h"
#include "providers/registry.h"
#include "startup/app_state.h"

namespace tarnlex::commands {
namespace {

using nlohmann::json;

// Each command goes through the real dispatcher with arguments it should accept, so that the
// refusal comes from the absent database and not from argument decoding.
TEST(BeforeSetUp, DatabaseCommandsAreRefused) {
    ipc::Dispatcher dispatcher;
    // The state is managed just as it is constructed, with no database put into it.
    dispatcher.shared().manage(std::make_shared<startup::AppState>());
    // The provider registry is supplied as in a started program, which leaves the database as the
    // one thing held back.
    dispatcher.shared().manage(std::make_shared<providers::ProviderRegistry>(providers::registry::make_default_registry()));
    ipc::Registrar reg(dispatcher);
    register_remote_host_commands(reg);
    register_remote_terminal_commands(reg);
    register_project_task_commands(reg);
    register_tool_commands(reg);
    register_local_env_commands(reg);
    // The transport is made once all five groups are registered, and the calls below go through it
    // by command name.
    ipc::TestTransport transport(dispatcher);

    // A filled-in host record, so that create_remote_host is not turned down for a missing field
    // before it asks for the database.
    const json host_input = {{"alias", "a"},         {"hostname", "h"}, {"port", 22},
                             {"username", "u"},      {"authMethod", "password"}};
    // A new command that needs the database belongs in this list, with its arguments spelled as
    // the page sends them. Commands without arguments get an empty object rather than null.
    const std::vector<std::pair<std::string, json>> calls = {
        {"list_workspaces", json::object()},
        {"get_workspace", {{"id", "w"}}},
        {"list_remote_hosts", json::object()},
        {"get_remote_host", {{"id", "h"}}},
        {"create_remote_host", {{"input", host_input}}},
        {"set_remote_host_proxy_mode", {{"id", "h"}, {"mode", "none"}}},
        {"get_remote_proxy_env", {{"hostId", "h"}}},
        {"delete_remote_host", {{"id", "h"}}},
        {"connect_remote_host", {{"input", {{"hostId", "h"}}}}},
        {"detect_remote_tools", {{"hostId", "h"}}},
        {"detect_remote_env", {{"hostId", "h"}}},
        {"set_remote_host_tool_path", {{"hostId", "h"}, {"tool", "claude"}}},
        {"set_remote_host_use_tmux", {{"id", "h"}, {"useTmux", true}}},
        {"install_remote_tool", {{"hostId", "h"}, {"toolId", "claude-code"}}},
        {"list_project_tasks", {{"projectPath", "/p"}}},
        {"list_all_project_tasks", json::object()},
        {"get_project_task", {{"id", 1}}},
        {"delete_project_task", {{"id", 1}}},
        {"start_project_task", {{"taskId", 1}, {"cols", 80}, {"rows", 24}}},
        {"get_project_tasks_runtime_status", json::object()},
        {"set_project_task_ui_state", {{"projectPath", "/p"}, {"isFolded", true}, {"isPinned", false}}},
        {"list_tools", json::object()},
        {"detect_all_tools", json::object()},
        {"detect_tool", {{"providerId", "claude-code"}}},
        {"get_tool_custom_path", {{"toolId", "claude-code"}}},
        {"detect_local_nodejs", json::object()},
        {"get_local_node_custom_path", json::object()},
        {"set_local_node_custom_path", {{"customPath", "/n"}}},
    };
    // The kind is an ASSERT, so the first command that is not rejected ends the test; a wrong text
    // is only an EXPECT, and the remaining commands are still tried. The command name is printed
    // in both cases.
    for (const auto& [name, args] : calls) {
        ipc::Reply reply = transport.call(name, args);
        ASSERT_EQ(reply.kind, ipc::Reply::Kind::rejected) << name;
        EXPECT_EQ(reply.message, "数据库尚未初始化") << name;
    }
}

}  // namespace
}  // namespace tarnlex::commands
