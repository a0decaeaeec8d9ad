// Claude Code's MCP server commands: thin declarations over mcp_servers::claude_code.
#include "commands/groups.h"
#include "ipc/registrar.h"
#include "mcp_servers/claude_code/servers.h"
#include "ssh/pool.h"
#include "workspace/workspace_fs.h"

namespace tarnlex::commands {

using namespace ipc::params;
namespace claude = mcp_servers::claude_code;
using mcp_servers::RemoteServer;
using mcp_servers::StdioServer;
using OptStr = std::optional<std::string>;
using ssh::SshConnectionPool;
using workspace::workspace_or_local;

// These seven commands carry no tool name, unlike their Kimi counterparts, and all run async with
// the SSH pool. Update, remove and toggle also require a scope here, so a server is addressed by
// scope and name together with the workspace and project path. The short type names come from the
// namespace-level using lines above, not from the function body.
void register_mcp_server_commands(ipc::Registrar& reg) {
    // The list is unwrapped with TRY and then converted to ScopedRow. The written return type is
    // what lets the early error return and the converted rows share one result type.
    reg.async("list_mcp_servers", args(shared<SshConnectionPool>("pool"), opt_str("workspaceId"), opt_str("projectPath")),
              [](SshConnectionPool& pool, const OptStr& ws, const OptStr& project) -> Fallible<std::vector<mcp_servers::ScopedRow>> {
                  return mcp_servers::rows_as<mcp_servers::ScopedRow>(TRY(claude::list_servers(pool, workspace_or_local(ws), project)));
              });
    // The command, its arguments and its environment become one StdioServer, and the same
    // add_server also accepts the remote form. An absent project path is forwarded as absent.
    reg.async("add_mcp_server",
              args(shared<SshConnectionPool>("pool"), opt_str("workspaceId"), str("name"), str("command"), strs("args"),
                   str_map("env"), str("scope"), opt_str("projectPath")),
              [](SshConnectionPool& pool, const OptStr& ws, const std::string& name, const std::string& command,
                 const Strings& arguments, const StringMap& env, const std::string& scope, const OptStr& project) {
                  return claude::add_server(pool, workspace_or_local(ws), name, StdioServer{command, arguments, env},
                                            scope, project);
              });
    // Here the type is a caller's string that is passed on unchecked by this handler; anything
    // said about an unknown type comes from add_server or later.
    reg.async("add_http_mcp_server",
              args(shared<SshConnectionPool>("pool"), opt_str("workspaceId"), str("name"), str("serverType"), str("url"),
                   str_map("headers"), str("scope"), opt_str("projectPath")),
              [](SshConnectionPool& pool, const OptStr& ws, const std::string& name, const std::string& type,
                 const std::string& url, const StringMap& headers, const std::string& scope, const OptStr& project) {
                  return claude::add_server(pool, workspace_or_local(ws), name, RemoteServer{type, url, headers}, scope,
                                            project);
              });
    // The old name comes first and the new name second, followed by the whole server definition.
    // An edit that keeps the name sends it in both places, for example "a" and "a".
    reg.async("update_http_mcp_server",
              args(shared<SshConnectionPool>("pool"), opt_str("workspaceId"), str("originalName"), str("name"),
                   str("serverType"), str("url"), str_map("headers"), str("scope"), opt_str("projectPath")),
              [](SshConnectionPool& pool, const OptStr& ws, const std::string& original, const std::string& name,
                 const std::string& type, const std::string& url, const StringMap& headers, const std::string& scope,
                 const OptStr& project) {
                  return claude::update_server(pool, workspace_or_local(ws), original, name,
                                               RemoteServer{type, url, headers}, scope, project);
              });
    // This differs from the http update in the server value alone. The caller picks the command by
    // the form it wants to write, since nothing here looks at the form of the existing entry.
    reg.async("update_mcp_server",
              args(shared<SshConnectionPool>("pool"), opt_str("workspaceId"), str("originalName"), str("name"),
                   str("command"), strs("args"), str_map("env"), str("scope"), opt_str("projectPath")),
              [](SshConnectionPool& pool, const OptStr& ws, const std::string& original, const std::string& name,
                 const std::string& command, const Strings& arguments, const StringMap& env, const std::string& scope,
                 const OptStr& project) {
                  return claude::update_server(pool, workspace_or_local(ws), original, name,
                                               StdioServer{command, arguments, env}, scope, project);
              });
    // The scope is required, so the caller states which scope's entry to remove; no default is
    // filled in.
    reg.async("remove_mcp_server",
              args(shared<SshConnectionPool>("pool"), opt_str("workspaceId"), str("name"), str("scope"),
                   opt_str("projectPath")),
              [](SshConnectionPool& pool, const OptStr& ws, const std::string& name, const std::string& scope,
                 const OptStr& project) {
                  return claude::remove_server(pool, workspace_or_local(ws), name, scope, project);
              });
    // The caller sends the state it wants, so repeating the call with the same flag asks for the
    // same result. Note that disabled precedes scope in the arguments.
    reg.async("toggle_mcp_server",
              args(shared<SshConnectionPool>("pool"), opt_str("workspaceId"), str("name"), boolean("disabled"),
                   str("scope"), opt_str("projectPath")),
              [](SshConnectionPool& pool, const OptStr& ws, const std::string& name, bool disabled,
                 const std::string& scope, const OptStr& project) {
                  return claude::toggle_server(pool, workspace_or_local(ws), name, disabled, scope, project);
              });
}

}  // namespace tarnlex::commands
