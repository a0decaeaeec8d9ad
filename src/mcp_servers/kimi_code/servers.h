#pragma once
// Kimi Code's MCP servers: "mcpServers" of mcp.json in the Kimi home (user scope) and of
// <project>/.kimi-code/mcp.json (project scope, a literal path on a host). A server is disabled
// by "enabled": false; every other member of an entry survives updates and toggles. Modifying
// operations never replace a file they could not read or parse.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "mcp_servers/records.h"

namespace tarnlex::ssh {
class SshConnectionPool;
}

namespace tarnlex::mcp_servers::kimi_code {

using Project = std::optional<std::string>;

// The list row of one entry (a non-object value gives the defaults, type "stdio").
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

// The local user file, for the MCP host's bridge entry.
Fallible<std::filesystem::path> user_config_path();
// Pretty JSON plus a line feed, 0600 through a temporary file ("创建目录失败: {err}",
// "序列化失败: {err}", "写入 mcp.json 失败: {err}").
Fallible<void> write_config_file(const std::filesystem::path& path, const json& doc);
bool has_entry(const std::string& name);
Fallible<void> remove_entry(const std::string& name);
// Replaces the entry `name` by {command: bridge, env: {TARNLEX_RPC_ENDPOINT, TARNLEX_TOKEN}};
// answers the user file's path.
Fallible<std::string> upsert_bridge_entry(const std::filesystem::path& bridge, const std::string& token,
                                          const std::string& name, const std::filesystem::path& endpoint_file);

}  // namespace tarnlex::mcp_servers::kimi_code
