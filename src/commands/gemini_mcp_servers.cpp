// Gemini CLI's MCP server commands: thin declarations over mcp_servers::gemini_cli.
#include "commands/groups.h"
#include "ipc/registrar.h"
#include "mcp_servers/gemini_cli/servers.h"
#include "ssh/pool.h"
#include "workspace/workspace_fs.h"

namespace tarnlex::commands {

using namespace ipc::params;
namespace gemini = mcp_servers::gemini_cli;

// Adding and updating each have two commands, one for servers started by a command line and one
// for servers reached by URL. Both forms end in the same add_server or update_server, and the type
// of the last argument, StdioServer or RemoteServer, tells them apart.
void register_gemini_mcp_server_commands(ipc::Registrar& reg) {
    using mcp_servers::RemoteServer;
    using mcp_servers::StdioServer;
    using Ws = std::optional<std::string>;
    using ssh::SshConnectionPool;
    using workspace::workspace_or_local;
    reg.async("list_gemini_mcp_servers", args(shared<SshConnectionPool>("pool"), opt_str("workspaceId")),
              [](SshConnectionPool& pool, const Ws& ws) -> Fallible<std::vector<mcp_servers::ScopedRow>> {
                  // TRY leaves with the failure before any conversion; only a successful list is
                  // turned into ScopedRow records for the page.
                  return mcp_servers::rows_as<mcp_servers::ScopedRow>(TRY(gemini::list_servers(pool, workspace_or_local(ws))));
              });
    // The braces fill StdioServer by position: command, arguments, environment.
    reg.async("add_gemini_mcp_server",
              args(shared<SshConnectionPool>("pool"), opt_str("workspaceId"), str("name"), str("command"), strs("args"),
                   str_map("env")),
              [](SshConnectionPool& pool, const Ws& ws, const std::string& name, const std::string& command,
                 const Strings& arguments, const StringMap& env) {
                  return gemini::add_server(pool, workspace_or_local(ws), name, StdioServer{command, arguments, env});
              });
    // The old and the new name travel separately, so a rename is possible: originalName "a" with
    // name "b" asks for entry "a" to become "b". For an edit that keeps the name, both carry the
    // same value.
    reg.async("update_gemini_mcp_server",
              args(shared<SshConnectionPool>("pool"), opt_str("workspaceId"), str("originalName"), str("name"),
                   str("command"), strs("args"), str_map("env")),
              [](SshConnectionPool& pool, const Ws& ws, const std::string& original, const std::string& name,
                 const std::string& command, const Strings& arguments, const StringMap& env) {
                  // The complete definition is built from the arguments, so the page has to send
                  // the command, arguments and environment together, not just the changed part.
                  return gemini::update_server(pool, workspace_or_local(ws), original, name,
                                               StdioServer{command, arguments, env});
              });
    reg.async("remove_gemini_mcp_server", args(shared<SshConnectionPool>("pool"), opt_str("workspaceId"), str("name")),
              [](SshConnectionPool& pool, const Ws& ws, const std::string& name) {
                  return gemini::remove_server(pool, workspace_or_local(ws), name);
              });
    // The caller sends the wanted state rather than asking for a flip: disabled true or false is
    // handed on as given, and repeating a call asks for the same state again.
    reg.async("toggle_gemini_mcp_server",
              args(shared<SshConnectionPool>("pool"), opt_str("workspaceId"), str("name"), boolean("disabled")),
              [](SshConnectionPool& pool, const Ws& ws, const std::string& name, bool disabled) {
                  return gemini::toggle_server(pool, workspace_or_local(ws), name, disabled);
              });
    // The type comes before the URL both in the parameters and in RemoteServer. Both are strings,
    // so swapping them would still compile.
    reg.async("add_http_gemini_mcp_server",
              args(shared<SshConnectionPool>("pool"), opt_str("workspaceId"), str("name"), str("serverType"), str("url"),
                   str_map("headers")),
              [](SshConnectionPool& pool, const Ws& ws, const std::string& name, const std::string& type,
                 const std::string& url, const StringMap& headers) {
                  return gemini::add_server(pool, workspace_or_local(ws), name, RemoteServer{type, url, headers});
              });
    // Four strings follow each other here: old name, new name, type and URL. The compiler cannot
    // notice a mix-up, so args, the lambda and the call must keep the same order.
    reg.async("update_http_gemini_mcp_server",
              args(shared<SshConnectionPool>("pool"), opt_str("workspaceId"), str("originalName"), str("name"),
                   str("serverType"), str("url"), str_map("headers")),
              [](SshConnectionPool& pool, const Ws& ws, const std::string& original, const std::string& name,
                 const std::string& type, const std::string& url, const StringMap& headers) {
                  return gemini::update_server(pool, workspace_or_local(ws), original, name,
                                               RemoteServer{type, url, headers});
              });
}

}  // namespace tarnlex::commands
