#pragma once
// Grok's MCP servers live behind its own CLI: every operation is one or two `grok mcp` command
// lines run here (argument vector, never a shell, a time limit with the process group killed) or
// on the workspace's host (each argument single-quoted, the same limit). No file is touched here.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "mcp_servers/limits.h"
#include "mcp_servers/records.h"

namespace tarnlex::ssh {
class SshConnectionPool;
}

namespace tarnlex::mcp_servers::grok {

// Where `grok mcp` runs: the workspace, the project folder (optional) and the limit of one run.
struct GrokTarget {
    ssh::SshConnectionPool& pool;
    std::string workspace_id;
    std::optional<std::string> project_path;
    std::chrono::milliseconds timeout = limits::kGrokCliTimeout;
};

// Runs grok mcp <args>; its standard output (UTF-8, else decoded as GBK), or a message.
Fallible<std::string> run_grok_mcp(const GrokTarget& target, const std::vector<std::string>& args);

// "project" when scope is that word in any letter case, else "user".
std::string scope_arg(const std::optional<std::string>& scope);
// The rows of `grok mcp list --json`; "解析 MCP 列表失败: {err}" for anything but the expected
// array, also for a member given twice.
Fallible<std::vector<ServerRow>> parse_list_json(std::string_view text);

Fallible<std::vector<ServerRow>> list_servers(const GrokTarget& target);
Fallible<void> add_stdio_server(const GrokTarget& target, std::string_view name, const StdioServer& server,
                                const std::optional<std::string>& scope);
Fallible<void> add_http_server(const GrokTarget& target, std::string_view name, const RemoteServer& server,
                               const std::optional<std::string>& scope);
// The add first, then the remove of original_name when the trimmed names differ.
Fallible<void> update_server(const GrokTarget& target, std::string_view original_name, std::string_view name,
                             const ServerSpec& spec, const std::optional<std::string>& scope);
Fallible<void> remove_server(const GrokTarget& target, std::string_view name);
Fallible<void> toggle_server(const GrokTarget& target, std::string_view name, bool disabled);

}  // namespace tarnlex::mcp_servers::grok
