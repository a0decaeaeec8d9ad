// Grok's MCP server commands: thin declarations over mcp_servers::grok, which runs `grok mcp`.
#include "commands/groups.h"
#include "ipc/registrar.h"
#include "mcp_servers/grok/servers.h"
#include "ssh/pool.h"
#include "workspace/workspace_fs.h"

namespace tarnlex::commands {

// Each command turns the optional workspace and project into a GrokTarget, packs the server's
// fields into a StdioServer or RemoteServer, and calls the matching function of mcp_servers::grok.
// The connection pool travels in the target, so local and remote workspaces share one path.
// Results and errors of those calls come back as they are; only the listing converts its rows
// first.
void register_grok_mcp_server_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    using mcp_servers::RemoteServer;
    using mcp_servers::StdioServer;
    using mcp_servers::grok::GrokTarget;
    using ssh::SshConnectionPool;
    using Opt = std::optional<std::string>;
    namespace grok = mcp_servers::grok;
    // A missing workspace becomes the local one here, so no handler has to treat that case itself.
    // The project stays optional. The handlers capture this lambda by copy, because they run after
    // the registration function has returned and a reference to it would dangle.
    const auto target = [](SshConnectionPool& pool, const Opt& ws, const Opt& project) {
        return GrokTarget{pool, std::string(workspace::workspace_or_local(ws)), project};
    };

    reg.async("list_grok_mcp_servers", args(shared<SshConnectionPool>("pool"), opt_str("workspaceId"), opt_str("projectPath")),
              [target](SshConnectionPool& pool, const Opt& ws, const Opt& project) -> Fallible<std::vector<mcp_servers::ScopedRow>> {
                  // The rows are converted to ScopedRow, the row type this command answers with. A
                  // failed listing leaves through TRY before any conversion.
                  return mcp_servers::rows_as<mcp_servers::ScopedRow>(TRY(grok::list_servers(target(pool, ws, project))));
              });
    reg.async("add_grok_mcp_server",
              args(shared<SshConnectionPool>("pool"), opt_str("workspaceId"), str("name"), str("command"), strs("args"),
                   str_map("env"), opt_str("scope"), opt_str("projectPath")),
              [target](SshConnectionPool& pool, const Opt& ws, const std::string& name, const std::string& command,
                       const Strings& arguments, const StringMap& env, const Opt& scope, const Opt& project) {
                  // The scope is passed on even when absent, so its default is decided in
                  // mcp_servers::grok and not here.
                  return grok::add_stdio_server(target(pool, ws, project), name, StdioServer{command, arguments, env}, scope);
              });
    reg.async("update_grok_mcp_server",
              args(shared<SshConnectionPool>("pool"), opt_str("workspaceId"), str("originalName"), str("name"),
                   str("command"), strs("args"), str_map("env"), opt_str("scope"), opt_str("projectPath")),
              [target](SshConnectionPool& pool, const Opt& ws, const std::string& original, const std::string& name,
                       const std::string& command, const Strings& arguments, const StringMap& env, const Opt& scope,
                       const Opt& project) {
                  // The server is found by its original name and may get a new one: original "a"
                  // with name "b" renames it, while equal names change only its settings.
                  return grok::update_server(target(pool, ws, project), original, name,
                                             StdioServer{command, arguments, env}, scope);
              });
    reg.async("add_grok_http_mcp_server",
              args(shared<SshConnectionPool>("pool"), opt_str("workspaceId"), str("name"), str("serverType"), str("url"),
                   str_map("headers"), opt_str("scope"), opt_str("projectPath")),
              [target](SshConnectionPool& pool, const Opt& ws, const std::string& name, const std::string& type,
                       const std::string& url, const StringMap& headers, const Opt& scope, const Opt& project) {
                  // The server type is passed on as the string the page sent, with no check at
                  // this level.
                  return grok::add_http_server(target(pool, ws, project), name, RemoteServer{type, url, headers}, scope);
              });
    reg.async("update_grok_http_mcp_server",
              args(shared<SshConnectionPool>("pool"), opt_str("workspaceId"), str("originalName"), str("name"),
                   str("serverType"), str("url"), str_map("headers"), opt_str("scope"), opt_str("projectPath")),
              [target](SshConnectionPool& pool, const Opt& ws, const std::string& original, const std::string& name,
                       const std::string& type, const std::string& url, const StringMap& headers, const Opt& scope,
                       const Opt& project) {
                  // The same update_server serves both kinds; the record passed, RemoteServer here
                  // and StdioServer above, tells it which one to write.
                  return grok::update_server(target(pool, ws, project), original, name, RemoteServer{type, url, headers},
                                             scope);
              });
    reg.async("remove_grok_mcp_server",
              args(shared<SshConnectionPool>("pool"), opt_str("workspaceId"), str("name"), opt_str("projectPath")),
              [target](SshConnectionPool& pool, const Opt& ws, const std::string& name, const Opt& project) {
                  // Removal takes no scope, unlike adding and updating: the name and the target
                  // are all the called function gets.
                  return grok::remove_server(target(pool, ws, project), name);
              });
    reg.async("toggle_grok_mcp_server",
              args(shared<SshConnectionPool>("pool"), opt_str("workspaceId"), str("name"), boolean("disabled"),
                   opt_str("projectPath")),
              [target](SshConnectionPool& pool, const Opt& ws, const std::string& name, bool disabled, const Opt& project) {
                  // The flag says "disabled", so true turns the server off. It goes through
                  // without being inverted.
                  return grok::toggle_server(target(pool, ws, project), name, disabled);
              });
}

}  // namespace tarnlex::commands
