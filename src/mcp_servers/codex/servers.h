#pragma once
// Codex's MCP servers: the tables under "mcp_servers" of its config.toml, one per server, each
// with its own "disabled" mark. The document functions change only that table; the workspace
// functions read the document strictly, apply one of them and write it back (with a backup
// locally), and write nothing when anything fails.
#include <string>
#include <string_view>
#include <vector>

#include "codex_config/toml_fwd.h"
#include "core/error.h"
#include "mcp_servers/records.h"

namespace tarnlex::ssh {
class SshConnectionPool;
}

namespace tarnlex::mcp_servers::codex {

// The document edits (doc is the whole config.toml).
std::vector<ServerRow> list(const toml::table& doc);
Fallible<void> add(toml::table& doc, const std::string& name, const ServerSpec& spec);
Fallible<void> update(toml::table& doc, const std::string& original_name, const std::string& name,
                      const ServerSpec& spec);
Fallible<void> remove(toml::table& doc, const std::string& name);
Fallible<void> toggle(toml::table& doc, const std::string& name, bool disabled);

// The commands' bodies on a workspace.
Fallible<std::vector<ServerRow>> list_servers(ssh::SshConnectionPool& pool, std::string_view workspace_id);
Fallible<void> add_server(ssh::SshConnectionPool& pool, std::string_view workspace_id, const std::string& name,
                          const ServerSpec& spec);
Fallible<void> update_server(ssh::SshConnectionPool& pool, std::string_view workspace_id,
                             const std::string& original_name, const std::string& name, const ServerSpec& spec);
Fallible<void> remove_server(ssh::SshConnectionPool& pool, std::string_view workspace_id, const std::string& name);
Fallible<void> toggle_server(ssh::SshConnectionPool& pool, std::string_view workspace_id, const std::string& name,
                             bool disabled);

}  // namespace tarnlex::mcp_servers::codex
