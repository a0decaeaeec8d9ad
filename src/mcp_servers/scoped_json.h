#pragma once
// One body for the JSON dialects whose servers live in "mcpServers" of a user file and of a
// project file (Kimi Code, Antigravity; CodeBuddy's entries too): listing, the document edits and
// the read → edit → write of a workspace. A dialect says only what differs: its label, the row of
// an entry, the entry an add writes and how an update rewrites one, its disabled mark, and where
// its files are. A file that cannot be read or parsed is never replaced.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "mcp_servers/records.h"

namespace tarnlex::ssh {
class SshConnectionPool;
}

namespace tarnlex::mcp_servers {

using Project = std::optional<std::string>;

struct ScopedJsonDialect {
    std::string_view label;  // the file's name in messages ("mcp.json")
    ServerRow (*row_of)(const std::string& name, const json& entry, std::string scope);
    // The entry an add writes.
    json (*new_entry)(const ServerSpec& spec);
    // An update: the old entry's other members stay, the server's own are rewritten.
    void (*rewrite_entry)(json& entry, const ServerSpec& spec);
    // Switches an entry off, or removes the mark (the tools' default is on).
    void (*mark_disabled)(json& entry, bool disabled);
    // The user file (no project) or the project's file: for listing ({} when unreadable), for a
    // read-modify-write, and written back.
    json (*read_for_listing)(ssh::SshConnectionPool& pool, std::string_view workspace_id, const Project& project);
    Fallible<json> (*read_for_edit)(ssh::SshConnectionPool& pool, std::string_view workspace_id, const Project& project);
    Fallible<void> (*write)(ssh::SshConnectionPool& pool, std::string_view workspace_id, const Project& project,
                            const json& doc);
};

namespace scoped_json {

// Document edits ("同作用域内已存在名为 {} 的 MCP 服务器", "未找到 MCP 服务器 {}", "服务器条目不是对象").
Fallible<void> add(json& doc, const ScopedJsonDialect& dialect, const std::string& name, const ServerSpec& spec);
Fallible<void> update(json& doc, const ScopedJsonDialect& dialect, const std::string& original_name,
                      const std::string& name, const ServerSpec& spec);
Fallible<void> remove(json& doc, const ScopedJsonDialect& dialect, const std::string& name);
Fallible<void> toggle(json& doc, const ScopedJsonDialect& dialect, const std::string& name, bool disabled);

// The project given when it is present and not blank.
Project usable_project(const Project& project);
// The project an add writes to: exactly "project" needs a usable path ("项目级 MCP 需要提供项目路径").
Fallible<Project> project_for_scope(std::string_view scope, const Project& project);
// The project whose file holds the server, else none (the user file).
Project project_holding(ssh::SshConnectionPool& pool, std::string_view workspace_id, const ScopedJsonDialect& dialect,
                        const std::string& name, const Project& project);

// The commands' bodies on a workspace: user rows, then project rows replacing user rows of the
// same name, sorted by name; an edit goes to the file that holds the server.
std::vector<ServerRow> list_servers(ssh::SshConnectionPool& pool, std::string_view workspace_id,
                                    const ScopedJsonDialect& dialect, const Project& project);
Fallible<void> add_server(ssh::SshConnectionPool& pool, std::string_view workspace_id, const ScopedJsonDialect& dialect,
                          const std::string& name, const ServerSpec& spec, std::string_view scope, const Project& project);
Fallible<void> update_server(ssh::SshConnectionPool& pool, std::string_view workspace_id, const ScopedJsonDialect& dialect,
                             const std::string& original_name, const std::string& name, const ServerSpec& spec,
                             const Project& project);
Fallible<void> remove_server(ssh::SshConnectionPool& pool, std::string_view workspace_id, const ScopedJsonDialect& dialect,
                             const std::string& name, const Project& project);
Fallible<void> toggle_server(ssh::SshConnectionPool& pool, std::string_view workspace_id, const ScopedJsonDialect& dialect,
                             const std::string& name, bool disabled, const Project& project);

}  // namespace scoped_json
}  // namespace tarnlex::mcp_servers
