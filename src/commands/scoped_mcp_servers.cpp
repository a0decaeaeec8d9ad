// The MCP server commands of the tools whose lists have a user and a project
// scope (Kimi Code, CodeBuddy, Antigravity): one set of declarations over each dialect's
// bodies.
#include "commands/groups.h"
#include "ipc/registrar.h"
#include "mcp_servers/antigravity/servers.h"
#include "mcp_servers/codebuddy/servers.h"
#include "mcp_servers/kimi_code/servers.h"
#include "ssh/pool.h"
#include "workspace/workspace_fs.h"

namespace tarnlex::commands {
namespace {

using ScopedProject = std::optional<std::string>;

// A dialect's workspace bodies; `tool` names its commands
// ("list_<tool>_mcp_servers", ...).
struct ScopedMcpDialect {
  // Spliced into the middle of each command name, so it must differ between dialects: "kimi" gives
  // list_kimi_mcp_servers and add_kimi_http_mcp_server.
  std::string tool;
  // Returns the rows directly and not as a Fallible, so unlike the four bodies below it has no
  // error value to answer with.
  std::vector<mcp_servers::ServerRow> (*list)(ssh::SshConnectionPool &,
                                              std::string_view,
                                              const ScopedProject &);
  // One body serves both kinds of server, since ServerSpec accepts a StdioServer or a
  // RemoteServer. The std::string_view after it is the scope.
  Fallible<void> (*add)(ssh::SshConnectionPool &, std::string_view,
                        const std::string &, const mcp_servers::ServerSpec &,
                        std::string_view, const ScopedProject &);
  // Takes the original name first and the new name second, both plain strings, so a swap would
  // compile. Unlike add, it receives no scope.
  Fallible<void> (*update)(ssh::SshConnectionPool &, std::string_view,
                           const std::string &, const std::string &,
                           const mcp_servers::ServerSpec &,
                           const ScopedProject &);
  Fallible<void> (*remove)(ssh::SshConnectionPool &, std::string_view,
                           const std::string &, const ScopedProject &);
  // The bool is the disabled state and not the enabled one: true switches the server off.
  Fallible<void> (*toggle)(ssh::SshConnectionPool &, std::string_view,
                           const std::string &, bool, const ScopedProject &);
};

// Registers seven commands for one dialect. The handlers capture the dialect by copy because the
// callers below pass a temporary that is gone once registration returns; a captured reference
// would dangle by the first command.
void register_scoped_mcp_server_commands(ipc::Registrar &reg,
                                         const ScopedMcpDialect &d) {
  using namespace ipc::params;
  using mcp_servers::RemoteServer;
  using mcp_servers::StdioServer;
  using ssh::SshConnectionPool;
  using workspace::workspace_or_local;
  // ScopedProject is just an optional string, so the handlers use it for the workspace id as well
  // as for the project path. An absent workspaceId goes through workspace_or_local, which supplies
  // the value the body gets.
  reg.async("list_" + d.tool + "_mcp_servers",
            args(shared<SshConnectionPool>("pool"), opt_str("workspaceId"),
                 opt_str("projectPath")),
            [d](SshConnectionPool &pool, const ScopedProject &ws,
                const ScopedProject &project) {
              // The bodies share one ServerRow type, and the conversion to the reply's row happens
              // here, so a dialect never deals with the shape the page sees.
              return mcp_servers::rows_as<mcp_servers::CamelScopedRow>(
                  d.list(pool, workspace_or_local(ws), project));
            });
  // The command, arguments and environment arrive as separate parameters and are packed into one
  // StdioServer, so the body sees a single spec.
  reg.async("add_" + d.tool + "_mcp_server",
            args(shared<SshConnectionPool>("pool"), opt_str("workspaceId"),
                 str("name"), str("command"), strs("args"), str_map("env"),
                 str("scope"), opt_str("projectPath")),
            [d](SshConnectionPool &pool, const ScopedProject &ws,
                const std::string &name, const std::string &command,
                const Strings &arguments, const StringMap &env,
                const std::string &scope, const ScopedProject &project) {
              return d.add(pool, workspace_or_local(ws), name,
                           StdioServer{command, arguments, env}, scope,
                           project);
            });
  // Both names are passed on even when they are equal, so an edit that keeps the name and a rename
  // take the same path.
  reg.async("update_" + d.tool + "_mcp_server",
            args(shared<SshConnectionPool>("pool"), opt_str("workspaceId"),
                 str("originalName"), str("name"), str("command"), strs("args"),
                 str_map("env"), opt_str("projectPath")),
            [d](SshConnectionPool &pool, const ScopedProject &ws,
                const std::string &original, const std::string &name,
                const std::string &command, const Strings &arguments,
                const StringMap &env, const ScopedProject &project) {
              return d.update(pool, workspace_or_local(ws), original, name,
                              StdioServer{command, arguments, env}, project);
            });
  // Goes to the same add body as the command above, with a RemoteServer in place of the
  // StdioServer. serverType is handed over as text, without a check here.
  reg.async("add_" + d.tool + "_http_mcp_server",
            args(shared<SshConnectionPool>("pool"), opt_str("workspaceId"),
                 str("name"), str("serverType"), str("url"), str_map("headers"),
                 str("scope"), opt_str("projectPath")),
            [d](SshConnectionPool &pool, const ScopedProject &ws,
                const std::string &name, const std::string &type,
                const std::string &url, const StringMap &headers,
                const std::string &scope, const ScopedProject &project) {
              return d.add(pool, workspace_or_local(ws), name,
                           RemoteServer{type, url, headers}, scope, project);
            });
  // Pairs with the update command above in the same way: same body, same order of names, different
  // spec.
  reg.async("update_" + d.tool + "_http_mcp_server",
            args(shared<SshConnectionPool>("pool"), opt_str("workspaceId"),
                 str("originalName"), str("name"), str("serverType"),
                 str("url"), str_map("headers"), opt_str("projectPath")),
            [d](SshConnectionPool &pool, const ScopedProject &ws,
                const std::string &original, const std::string &name,
                const std::string &type, const std::string &url,
                const StringMap &headers, const ScopedProject &project) {
              return d.update(pool, workspace_or_local(ws), original, name,
                              RemoteServer{type, url, headers}, project);
            });
  // No scope is sent, so the body has just the name and the optional project path to find the
  // entry by.
  reg.async("remove_" + d.tool + "_mcp_server",
            args(shared<SshConnectionPool>("pool"), opt_str("workspaceId"),
                 str("name"), opt_str("projectPath")),
            [d](SshConnectionPool &pool, const ScopedProject &ws,
                const std::string &name, const ScopedProject &project) {
              return d.remove(pool, workspace_or_local(ws), name, project);
            });
  reg.async("toggle_" + d.tool + "_mcp_server",
            args(shared<SshConnectionPool>("pool"), opt_str("workspaceId"),
                 str("name"), boolean("disabled"), opt_str("projectPath")),
            [d](SshConnectionPool &pool, const ScopedProject &ws,
                const std::string &name, bool disabled,
                const ScopedProject &project) {
              // The flag is passed through without being inverted, matching the body's own
              // meaning.
              return d.toggle(pool, workspace_or_local(ws), name, disabled,
                              project);
            });
}

} // namespace

void register_kimi_mcp_server_commands(ipc::Registrar &reg) {
  namespace dialect = mcp_servers::kimi_code;
  // The braces fill ScopedMcpDialect by position: tool, list, add, update, remove, toggle. The
  // five pointer types all differ, so two bodies in the wrong order fail to compile rather than
  // misroute a command.
  register_scoped_mcp_server_commands(
      reg,
      {"kimi", dialect::list_servers, dialect::add_server,
       dialect::update_server, dialect::remove_server, dialect::toggle_server});
}

// The alias is local to the function, so the same word dialect means codebuddy here and another
// tool in its neighbours. A new tool with these five bodies needs one more function of this form.
void register_codebuddy_mcp_server_commands(ipc::Registrar &reg) {
  namespace dialect = mcp_servers::codebuddy;
  register_scoped_mcp_server_commands(
      reg,
      {"codebuddy", dialect::list_servers, dialect::add_server,
       dialect::update_server, dialect::remove_server, dialect::toggle_server});
}

void register_antigravity_mcp_server_commands(ipc::Registrar &reg) {
  namespace dialect = mcp_servers::antigravity;
  // The temporary built here lives until the call ends, which is long enough because each handler
  // has copied it by then.
  register_scoped_mcp_server_commands(
      reg,
      {"antigravity", dialect::list_servers, dialect::add_server,
       dialect::update_server, dialect::remove_server, dialect::toggle_server});
}

} // namespace tarnlex::commands
