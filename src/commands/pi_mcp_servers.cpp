// Pi's MCP server commands: thin declarations over mcp_servers::pi.
#include "commands/groups.h"
#include "ipc/registrar.h"
#include "mcp_servers/pi/servers.h"
#include "ssh/pool.h"
#include "workspace/workspace_fs.h"

namespace tarnlex::commands {

// The front-end's server record: the list row without a scope, every member but the name optional.
struct PiMcpServerInfo {
    // Wrapped rather than used directly, because a JSON reader is chosen by type. The wrapper
    // gives the front-end's form its own reader without claiming the one for ServerRow itself.
    mcp_servers::ServerRow row;
};

}  // namespace tarnlex::commands

namespace nlohmann {
// Decodes the record that the add, update and import handlers take. They pass on only the inner
// row, so the wrapper goes no further than this boundary. The specialisation must stand before the
// registration function that uses it.
template <>
struct adl_serializer<tarnlex::commands::PiMcpServerInfo> {
    // Only the name has no fallback. {"name": "fs"} gives a row named fs that is enabled, has the
    // type "stdio" and carries no arguments, environment or headers. Members of the row that are
    // not assigned here keep what ServerRow starts with.
    static void from_json(const json& value, tarnlex::commands::PiMcpServerInfo& out) {
        using tarnlex::ipc::optional_field;
        auto& row = out.row;
        row.name = tarnlex::ipc::field<std::string>(value, "name");
        row.command = optional_field<std::string>(value, "command").value_or("");
        row.args = optional_field<std::vector<std::string>>(value, "args").value_or(std::vector<std::string>{});
        row.env = optional_field<tarnlex::mcp_servers::StringMap>(value, "env").value_or(tarnlex::mcp_servers::StringMap{});
        // The flag is stored in the negative, so a record without it counts as enabled.
        row.disabled = optional_field<bool>(value, "disabled").value_or(false);
        // A record that gives only a command is thus read as a stdio server; one that is reached
        // by URL has to name its type itself.
        row.server_type = optional_field<std::string>(value, "serverType").value_or("stdio");
        row.url = optional_field<std::string>(value, "url").value_or("");
        row.headers =
            optional_field<tarnlex::mcp_servers::StringMap>(value, "headers").value_or(tarnlex::mcp_servers::StringMap{});
    }
};
}  // namespace nlohmann

namespace tarnlex::commands {

// The handlers that touch the servers take the SSH pool and an optional workspace, which
// workspace_or_local settles before the call to mcp_servers::pi.
void register_pi_mcp_server_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    using ssh::SshConnectionPool;
    using workspace::workspace_or_local;
    using Opt = std::optional<std::string>;
    namespace pi = mcp_servers::pi;

    // TRY leaves with the error if the servers cannot be read. Otherwise rows_as turns the rows
    // into CamelRow, the form used for the reply. The written result type lets both ways out
    // agree.
    reg.async("list_pi_mcp_servers", args(shared<SshConnectionPool>("pool"), opt_str("workspaceId")),
              [](SshConnectionPool& pool, const Opt& ws) -> Fallible<std::vector<mcp_servers::CamelRow>> {
                  return mcp_servers::rows_as<mcp_servers::CamelRow>(TRY(pi::read_servers(pool, workspace_or_local(ws))));
              });
    reg.async("add_pi_mcp_server",
              args(shared<SshConnectionPool>("pool"), opt_str("workspaceId"),
                   record<PiMcpServerInfo>("server", "PiMcpServerInfo")),
              [](SshConnectionPool& pool, const Opt& ws, const PiMcpServerInfo& server) {
                  return pi::add_server(pool, workspace_or_local(ws), server.row);
              });
    // The original name is sent apart from the record, which has a name of its own. That way an
    // edit can rename a server: original "a" with a record named "b" says which entry is meant and
    // what it becomes.
    reg.async("update_pi_mcp_server",
              args(shared<SshConnectionPool>("pool"), opt_str("workspaceId"), str("originalName"),
                   record<PiMcpServerInfo>("server", "PiMcpServerInfo")),
              [](SshConnectionPool& pool, const Opt& ws, const std::string& original, const PiMcpServerInfo& server) {
                  return pi::update_server(pool, workspace_or_local(ws), original, server.row);
              });
    reg.async("remove_pi_mcp_server", args(shared<SshConnectionPool>("pool"), opt_str("workspaceId"), str("name")),
              [](SshConnectionPool& pool, const Opt& ws, const std::string& name) {
                  return pi::remove_server(pool, workspace_or_local(ws), name);
              });
    // The wanted state is passed, not a request to flip it. Despite the command's name, repeating
    // a call with disabled = true does not ask for the server to be enabled again.
    reg.async("toggle_pi_mcp_server",
              args(shared<SshConnectionPool>("pool"), opt_str("workspaceId"), str("name"), boolean("disabled")),
              [](SshConnectionPool& pool, const Opt& ws, const std::string& name, bool disabled) {
                  return pi::toggle_server(pool, workspace_or_local(ws), name, disabled);
              });
    // No pool is passed here: the path is worked out from the workspace alone.
    reg.sync("get_pi_mcp_config_path", args(opt_str("workspaceId")),
             [](const Opt& ws) { return pi::config_path_text(workspace_or_local(ws)); });
    reg.async("import_pi_mcp_servers",
              args(shared<SshConnectionPool>("pool"), opt_str("workspaceId"),
                   records<PiMcpServerInfo>("servers", "PiMcpServerInfo")),
              [](SshConnectionPool& pool, const Opt& ws,
                 const std::vector<PiMcpServerInfo>& servers) {
                  // import_servers wants plain rows, so the wrappers are taken off first. Order
                  // and duplicates are kept, and an empty list still reaches the service as an
                  // empty vector.
                  std::vector<mcp_servers::ServerRow> rows;
                  // The decoded list is const, so the rows are copied out of it and not moved.
                  for (const auto& server : servers) rows.push_back(server.row);
                  return pi::import_servers(pool, workspace_or_local(ws), rows);
              });
}

}  // namespace tarnlex::commands
