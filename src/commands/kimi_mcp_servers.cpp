// Kimi Code's MCP server commands: thin declarations over mcp_servers::kimi_code.
#include "commands/groups.h"
#include "ipc/registrar.h"
#include "mcp_servers/kimi_code/servers.h"
#include "ssh/pool.h"
#include "workspace/workspace_fs.h"

namespace tarnlex::commands {

// The seven commands are all async and take the SSH pool, an optional workspace and an optional
// project path. Local command servers and remote ones have separate commands but meet in the same
// add_server and update_server, told apart by the type of the value passed. A scope is given when
// a server is added; update, remove and toggle take none and pass on the name and project path
// without it.
void register_kimi_mcp_server_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    using mcp_servers::RemoteServer;
    using mcp_servers::StdioServer;
    using ssh::SshConnectionPool;
    using workspace::workspace_or_local;
    using Opt = std::optional<std::string>;
    namespace dialect = mcp_servers::kimi_code;
    // The "serverType" given to to_json is spelled like the argument of the two http commands
    // below, so a rename has to cover both directions.
    reg.async("list_kimi_mcp_servers", args(shared<SshConnectionPool>("pool"), opt_str("workspaceId"), opt_str("projectPath")),
              [](SshConnectionPool& pool, const Opt& ws, const Opt& project) {
                  return mcp_servers::to_json(dialect::list_servers(pool, workspace_or_local(ws), project), "serverType");
              });
    // The wire argument "args" arrives as arguments, because args is already the builder of the
    // parameter list. StdioServer is filled by position: command, arguments, environment.
    reg.async("add_kimi_mcp_server",
              args(shared<SshConnectionPool>("pool"), opt_str("workspaceId"), str("name"), str("command"), strs("args"),
                   str_map("env"), str("scope"), opt_str("projectPath")),
              [](SshConnectionPool& pool, const Opt& ws, const std::string& name, const std::string& command,
                 const Strings& arguments, const StringMap& env, const std::string& scope, const Opt& project) {
                  return dialect::add_server(pool, workspace_or_local(ws), name, StdioServer{command, arguments, env}, scope,
                                             project);
              });
    // The entry is looked up under originalName and saved under name, so a rename sends for
    // example "a" and "b", and a plain edit sends "a" twice. Both are strings side by side;
    // swapping them would compile and address the wrong entry.
    reg.async("update_kimi_mcp_server",
              args(shared<SshConnectionPool>("pool"), opt_str("workspaceId"), str("originalName"), str("name"),
                   str("command"), strs("args"), str_map("env"), opt_str("projectPath")),
              [](SshConnectionPool& pool, const Opt& ws, const std::string& original, const std::string& name,
                 const std::string& command, const Strings& arguments, const StringMap& env, const Opt& project) {
                  return dialect::update_server(pool, workspace_or_local(ws), original, name,
                                                StdioServer{command, arguments, env}, project);
              });
    // The type comes before the URL both in the argument list and in RemoteServer. Both are
    // strings, so the compiler does not catch a changed order.
    reg.async("add_kimi_http_mcp_server",
              args(shared<SshConnectionPool>("pool"), opt_str("workspaceId"), str("name"), str("serverType"), str("url"),
                   str_map("headers"), str("scope"), opt_str("projectPath")),
              [](SshConnectionPool& pool, const Opt& ws, const std::string& name, const std::string& type,
                 const std::string& url, const StringMap& headers, const std::string& scope, const Opt& project) {
                  return dialect::add_server(pool, workspace_or_local(ws), name, RemoteServer{type, url, headers}, scope,
                                             project);
              });
    // This hands over a complete RemoteServer, so the caller sends type, URL and headers each
    // time, including the ones it did not change.
    reg.async("update_kimi_http_mcp_server",
              args(shared<SshConnectionPool>("pool"), opt_str("workspaceId"), str("originalName"), str("name"),
                   str("serverType"), str("url"), str_map("headers"), opt_str("projectPath")),
              [](SshConnectionPool& pool, const Opt& ws, const std::string& original, const std::string& name,
                 const std::string& type, const std::string& url, const StringMap& headers, const Opt& project) {
                  return dialect::update_server(pool, workspace_or_local(ws), original, name,
                                                RemoteServer{type, url, headers}, project);
              });
    reg.async("remove_kimi_mcp_server",
              args(shared<SshConnectionPool>("pool"), opt_str("workspaceId"), str("name"), opt_str("projectPath")),
              [](SshConnectionPool& pool, const Opt& ws, const std::string& name, const Opt& project) {
                  return dialect::remove_server(pool, workspace_or_local(ws), name, project);
              });
    // The flag is the wanted state, not a request to flip the current one: sending disabled as
    // true twice asks for a disabled server both times.
    reg.async("toggle_kimi_mcp_server",
              args(shared<SshConnectionPool>("pool"), opt_str("workspaceId"), str("name"), boolean("disabled"),
                   opt_str("projectPath")),
              [](SshConnectionPool& pool, const Opt& ws, const std::string& name, bool disabled, const Opt& project) {
                  return dialect::toggle_server(pool, workspace_or_local(ws), name, disabled, project);
              });
}

}  // namespace tarnlex::commands
