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
#include "mcp_servers/scoped_json.h"

namespace tarnlex::mcp_servers::kimi_code {

// The list row of one entry (a non-object value gives the defaults, type "stdio").
ServerRow row_of(const std::string& name, const json& entry, std::string scope);
// The dialect, and under its own names the listing, document edits and workspace bodies of
// `ScopedJsonNames`.
extern const ScopedJsonDialect kKimiDialect;
TARNLEX_SCOPED_JSON_NAMES(kKimiDialect);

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
