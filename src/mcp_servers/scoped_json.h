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
#include "mcp_servers/json_edit.h"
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

// The shared bodies under a dialect's own names, so that callers say `kimi_code::add_server(...)`:
// a dialect's header declares its dialect and writes TARNLEX_SCOPED_JSON_NAMES(dialect).
template <const ScopedJsonDialect& D>
struct ScopedJsonNames {
    // User rows, then project rows replacing user rows of the same name, sorted by name.
    static std::vector<ServerRow> list(const json& user_doc, const std::optional<json>& project_doc) {
        return merged_rows(user_doc, project_doc, D.row_of);
    }
    static Fallible<void> add(json& doc, const std::string& name, const ServerSpec& spec) {
        return scoped_json::add(doc, D, name, spec);
    }
    static Fallible<void> update(json& doc, const std::string& original_name, const std::string& name,
                                 const ServerSpec& spec) {
        return scoped_json::update(doc, D, original_name, name, spec);
    }
    static Fallible<void> remove(json& doc, const std::string& name) { return scoped_json::remove(doc, D, name); }
    static Fallible<void> toggle(json& doc, const std::string& name, bool disabled) {
        return scoped_json::toggle(doc, D, name, disabled);
    }
    static std::vector<ServerRow> list_servers(ssh::SshConnectionPool& pool, std::string_view workspace_id,
                                               const Project& project) {
        return scoped_json::list_servers(pool, workspace_id, D, project);
    }
    static Fallible<void> add_server(ssh::SshConnectionPool& pool, std::string_view workspace_id, const std::string& name,
                                     const ServerSpec& spec, std::string_view scope, const Project& project) {
        return scoped_json::add_server(pool, workspace_id, D, name, spec, scope, project);
    }
    static Fallible<void> update_server(ssh::SshConnectionPool& pool, std::string_view workspace_id,
                                        const std::string& original_name, const std::string& name,
                                        const ServerSpec& spec, const Project& project) {
        return scoped_json::update_server(pool, workspace_id, D, original_name, name, spec, project);
    }
    static Fallible<void> remove_server(ssh::SshConnectionPool& pool, std::string_view workspace_id,
                                        const std::string& name, const Project& project) {
        return scoped_json::remove_server(pool, workspace_id, D, name, project);
    }
    static Fallible<void> toggle_server(ssh::SshConnectionPool& pool, std::string_view workspace_id,
                                        const std::string& name, bool disabled, const Project& project) {
        return scoped_json::toggle_server(pool, workspace_id, D, name, disabled, project);
    }
};

}  // namespace tarnlex::mcp_servers

// In a dialect's namespace: list, the document edits (add, update, remove, toggle) and the
// workspace bodies (list_servers, add_server, update_server, remove_server, toggle_server).
#define TARNLEX_SCOPED_JSON_NAMES(dialect)                                                   \
    using Names = ::tarnlex::mcp_servers::ScopedJsonNames<dialect>;                          \
    inline constexpr auto& list = Names::list;                                               \
    inline constexpr auto& add = Names::add;                                                 \
    inline constexpr auto& update = Names::update;                                           \
    inline constexpr auto& remove = Names::remove;                                           \
    inline constexpr auto& toggle = Names::toggle;                                           \
    inline constexpr auto& list_servers = Names::list_servers;                               \
    inline constexpr auto& add_server = Names::add_server;                                   \
    inline constexpr auto& update_server = Names::update_server;                             \
    inline constexpr auto& remove_server = Names::remove_server;                             \
    inline constexpr auto& toggle_server = Names::toggle_server
