// The stdio bridge the agent tools start: MCP on standard input and output, every tool call
// posted to the running application.
#include <cstdio>
#include <filesystem>
#include <unistd.h>

#include "core/crash_hook.h"
#include "core/memory_release.h"
#include "mcp_server/rpc_bridge.h"
#include "mcp_server/stdio.h"
#include "mcp_server/tool_catalogue.h"

int main(int, char** argv) {
    using namespace tarnlex;
    core::limit_malloc_arenas();
    core::install_crash_hook();
    auto config = mcp_server::rpc_bridge_config_from_env();
    if (!config) {
        std::fputs("[tarnlex-mcp] 找不到数据目录：请设置 HOME 或 TARNLEX_RPC_ENDPOINT\n", stderr);
        return 1;
    }
    // The development build's bridge announces the development entry's name.
    const bool dev = std::filesystem::path(argv[0]).filename().string().ends_with("-dev");
    auto server = std::make_shared<const mcp_server::McpServer>(
        dev ? "tarnlex-dev" : "tarnlex", std::make_shared<mcp_server::RpcBridge>(std::move(*config)),
        &mcp_server::tool_catalogue);
    mcp_server::serve_stdio(server, STDIN_FILENO, STDOUT_FILENO);
    return 0;
}
