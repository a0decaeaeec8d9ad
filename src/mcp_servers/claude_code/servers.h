#pragma once
// Claude Code's MCP servers in `.claude.json`: user scope in the top-level "mcpServers", project
// scope in projects[<key>].mcpServers, and the per-project "disabledMcpServers" lists that hold
// the enabled state of both scopes. The document functions change only those members; the
// workspace functions read the file, apply one of them and write the whole file back, and write
// nothing when anything fails.
#include <optional>
#include <string>

#include "core/error.h"
#include "mcp_servers/records.h"
#include <string_view>
#include <vector>

namespace tarnlex::ssh {
class SshConnectionPool;
}

namespace tarnlex::mcp_servers::claude_code {

using OptPath = std::optional<std::string>;

// The project key of a path: backslashes made "/".
std::string project_key(const std::string& project_path);
// The existing projects member for a path: its "/" form, else the path as given.
std::optional<std::string> find_project_key(const json& doc, const std::string& project_path);
// The string names of projects[project_key(path)].disabledMcpServers.
std::vector<std::string> disabled_servers(const json& doc, const std::string& project_path);

// The document edits (doc is the whole `.claude.json`).
std::vector<ServerRow> list(const json& doc, const OptPath& project_path);
Fallible<void> add(json& doc, const std::string& name, const ServerSpec& spec, const std::string& scope,
                   const OptPath& project_path);
Fallible<void> update(json& doc, const std::string& original_name, const std::string& name, const ServerSpec& spec,
                      const std::string& scope, const OptPath& project_path);
Fallible<void> remove(json& doc, const std::string& name, const std::string& scope, const OptPath& project_path);
Fallible<void> toggle(json& doc, const std::string& name, bool disabled, const std::string& scope,
                      const std::string& project_path);

// The argument checks each command makes before it reads the file.
// (check_add and check_update are the shared ones of records.h.)
Fallible<void> check_toggle(const std::string& name, const OptPath& project_path);

// The commands' bodies on a workspace.
Fallible<std::vector<ServerRow>> list_servers(ssh::SshConnectionPool& pool, std::string_view workspace_id,
                                              const OptPath& project_path);
Fallible<void> add_server(ssh::SshConnectionPool& pool, std::string_view workspace_id, const std::string& name,
                          const ServerSpec& spec, const std::string& scope, const OptPath& project_path);
Fallible<void> update_server(ssh::SshConnectionPool& pool, std::string_view workspace_id,
                             const std::string& original_name, const std::string& name, const ServerSpec& spec,
                             const std::string& scope, const OptPath& project_path);
Fallible<void> remove_server(ssh::SshConnectionPool& pool, std::string_view workspace_id, const std::string& name,
                             const std::string& scope, const OptPath& project_path);
Fallible<void> toggle_server(ssh::SshConnectionPool& pool, std::string_view workspace_id, const std::string& name,
                             bool disabled, const std::string& scope, const OptPath& project_path);

}  // namespace tarnlex::mcp_servers::claude_code
