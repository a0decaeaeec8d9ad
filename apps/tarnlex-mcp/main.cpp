// The stdio bridge the agent tools start: MCP on standard input and output, handed to the running
// application when it takes them, else every tool call posted to it.
#include <cstdio>
#include <filesystem>
#include <unistd.h>

#include "core/command_line_help.h"
#include "core/crash_hook.h"
#include "core/memory_release.h"
#include "mcp_server/handoff.h"
#include "mcp_server/rpc_bridge.h"
#include "mcp_server/stdio.h"
#include "mcp_server/tool_catalogue.h"

namespace {

constexpr tarnlex::core::CommandLineHelp kHelp{
    "tarnlex-mcp",
    "tarnlex-mcp",
    "The MCP server of Tarnlex for agent tools: an agent starts it as a stdio MCP server (Settings >\n"
    "Integrations writes the entry), and it hands the conversation to the running Tarnlex, which\n"
    "answers every tool call, after checking that the application is the user's own. It reads the\n"
    "endpoint file of the default instance, or TARNLEX_RPC_ENDPOINT, and the token TARNLEX_TOKEN.",
    "",
};

}  // namespace

int main(int argc, char** argv) {
    using namespace tarnlex;
    if (auto code = core::answer_help_or_version(argc, argv, kHelp)) return *code;
    core::limit_malloc_arenas();
    core::install_crash_hook();
    auto config = mcp_server::rpc_bridge_config_from_env();
    if (!config) {
        std::fputs("[tarnlex-mcp] 找不到数据目录：请设置 HOME 或 TARNLEX_RPC_ENDPOINT\n", stderr);
        return 1;
    }
    // The development build's bridge announces the development entry's name.
    const bool dev = std::filesystem::path(argv[0]).filename().string().ends_with("-dev");
    const char* name = dev ? "tarnlex-dev" : "tarnlex";
    auto bridge = std::make_shared<mcp_server::RpcBridge>(std::move(*config));
    // The application serves the stdio itself until the client's input ends, or until it stops
    // and gives back what it had read and not answered: then the bridge goes on from there.
    mcp_server::handoff::Ended resumed;
    if (auto ended = mcp_server::handoff::hand_over(*bridge, name, STDIN_FILENO, STDOUT_FILENO)) {
        // The answers the application did not get to write come before anything else.
        mcp_server::write_all(STDOUT_FILENO, ended->unsent);
        if (ended->done) return 0;
        resumed = std::move(*ended);
    }
    auto server = std::make_shared<const mcp_server::McpServer>(name, bridge, &mcp_server::tool_catalogue);
    mcp_server::serve_stdio(server, STDIN_FILENO, STDOUT_FILENO, resumed.rest, resumed.dropping);
    return 0;
}
