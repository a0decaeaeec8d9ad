#pragma once
// Gemini CLI's MCP servers: the "mcpServers" object of its settings.json, one user scope, each
// entry's own "disabled" mark. The document functions change only that member; the workspace
// functions read the file, apply one of them and write the whole file back, and write nothing
// when anything fails.
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "mcp_servers/records.h"

namespace tarnlex::ssh {
class SshConnectionPool;
}

namespace tarnlex::mcp_servers::gemini_cli {

// The document edits (doc is the whole settings.json).
std::vector<ServerRow> list(const json& doc);
Fallible<void> add(json& doc, const std::string& name, const ServerSpec& spec);
Fallible<void> update(json& doc, const std::string& original_name, const std::string& name, const ServerSpec& spec);
Fallible<void> remove(json& doc, const std::string& name);
Fallible<void> toggle(json& doc, const std::string& name, bool disabled);

// The commands' bodies on a workspace.
Fallible<std::vector<ServerRow>> list_servers(ssh::SshConnectionPool& pool, std::string_view workspace_id);
Fallible<void> add_server(ssh::SshConnectionPool& pool, std::string_view workspace_id, const std::string& name,
                          const ServerSpec& spec);
Fallible<void> update_server(ssh::SshConnectionPool& pool, std::string_view workspace_id,
                             const std::string& original_name, const std::string& name, const ServerSpec& spec);
Fallible<void> remove_server(ssh::SshConnectionPool& pool, std::string_view workspace_id, const std::string& name);
Fallible<void> toggle_server(ssh::SshConnectionPool& pool, std::string_view workspace_id, const std::string& name,
                             bool disabled);

}  // namespace tarnlex::mcp_servers::gemini_cli
