#pragma once
// Antigravity's MCP servers: "mcpServers" of mcp_config.json in <home>/.gemini/config (user scope)
// and in <project>/.agents (project scope, a literal path on a host). An HTTP server is written
// with "serverUrl" ("httpUrl" is read as well); "disabled": true switches a server off. Every other
// member of an entry survives edits, and a file that cannot be read or parsed is never replaced.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "mcp_servers/records.h"

namespace tarnlex::ssh {
class SshConnectionPool;
}

namespace tarnlex::mcp_servers::antigravity {

using Project = std::optional<std::string>;

// The list row of one entry (a non-object value gives the defaults, type "http").
ServerRow row_of(const std::string& name, const json& entry, std::string scope);
// User rows, then project rows replacing user rows of the same name, sorted by name.
std::vector<ServerRow> list(const json& user_doc, const std::optional<json>& project_doc);

// Document edits.
Fallible<void> add(json& doc, const std::string& name, const ServerSpec& spec);
Fallible<void> update(json& doc, const std::string& original_name, const std::string& name, const ServerSpec& spec);
Fallible<void> remove(json& doc, const std::string& name);
Fallible<void> toggle(json& doc, const std::string& name, bool disabled);

// The commands' bodies on a workspace.
std::vector<ServerRow> list_servers(ssh::SshConnectionPool& pool, std::string_view workspace_id, const Project& project);
Fallible<void> add_server(ssh::SshConnectionPool& pool, std::string_view workspace_id, const std::string& name,
                          const ServerSpec& spec, std::string_view scope, const Project& project);
Fallible<void> update_server(ssh::SshConnectionPool& pool, std::string_view workspace_id, const std::string& original_name,
                             const std::string& name, const ServerSpec& spec, const Project& project);
Fallible<void> remove_server(ssh::SshConnectionPool& pool, std::string_view workspace_id, const std::string& name,
                             const Project& project);
Fallible<void> toggle_server(ssh::SshConnectionPool& pool, std::string_view workspace_id, const std::string& name,
                             bool disabled, const Project& project);

}  // namespace tarnlex::mcp_servers::antigravity
