#pragma once
// CodeBuddy's MCP servers in its three .mcp.json files: the user file (CODEBUDDY_CONFIG_DIR or
// ~/.codebuddy, three candidates), the project file <project>/.mcp.json, and the local file whose
// "projects" member keeps per-project disabled lists of user servers. Project paths reach a host as
// literal paths; user and local paths are resolved there by one script. Modifying operations never
// replace a file they could not read or parse, nor a member of another kind.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "mcp_servers/records.h"

namespace tarnlex::ssh {
class SshConnectionPool;
}

namespace tarnlex::mcp_servers::codebuddy {

using Project = std::optional<std::string>;

struct UserTarget {};
struct ProjectTarget {
    std::string path;
};
struct LocalTarget {};
using Target = std::variant<UserTarget, ProjectTarget, LocalTarget>;

// The list row of one entry; disabled when its name is in `disabled`.
ServerRow row_of(const std::string& name, const json& entry, std::string scope, const std::vector<std::string>& disabled);
// The string elements of the top-level disabledMcpServers.
std::vector<std::string> disabled_list(const json& doc);
// The JSON pointer of a project's disabled list in the local file ("~" -> "~0", "/" -> "~1").
json::json_pointer project_disabled_pointer(const std::string& project);

// The user file of this machine ("无法获取用户主目录").
Fallible<std::filesystem::path> user_config_path();
std::string user_config_path_string();
// The script that prints them on a host.
std::string resolver_script();
// The user and local file paths on a host: parsed from "USER:<path>" and "LOCAL:<path>" lines.
Fallible<std::pair<std::string, std::string>> parse_resolver_output(std::string_view output);

// Exactly "project" needs a non-blank path ("项目级 MCP 需要提供项目路径"); anything else is the user file.
Fallible<Target> target_for_scope(std::string_view scope, const Project& project);
std::string detect_scope(ssh::SshConnectionPool& pool, std::string_view workspace_id, const std::string& name,
                         const Project& project);

std::vector<ServerRow> list_servers(ssh::SshConnectionPool& pool, std::string_view workspace_id, const Project& project);
Fallible<void> add_server(ssh::SshConnectionPool& pool, std::string_view workspace_id, const std::string& name,
                          const ServerSpec& spec, std::string_view scope, const Project& project);
Fallible<void> update_server(ssh::SshConnectionPool& pool, std::string_view workspace_id, const std::string& original_name,
                             const std::string& name, const ServerSpec& spec, const Project& project);
Fallible<void> remove_server(ssh::SshConnectionPool& pool, std::string_view workspace_id, const std::string& name,
                             const Project& project);
Fallible<void> toggle_server(ssh::SshConnectionPool& pool, std::string_view workspace_id, const std::string& name,
                             bool disabled, const Project& project);

// The MCP host's bridge entry in the local user file (0600; "写入 .mcp.json 失败: {err}").
Fallible<void> write_config_file(const std::filesystem::path& path, const json& doc);
bool has_entry(const std::string& name);
Fallible<void> remove_entry(const std::string& name);
Fallible<std::string> upsert_bridge_entry(const std::filesystem::path& bridge, const std::string& token,
                                          const std::string& name, const std::filesystem::path& endpoint_file);

}  // namespace tarnlex::mcp_servers::codebuddy
