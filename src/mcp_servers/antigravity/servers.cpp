#include "mcp_servers/antigravity/servers.h"

#include <fmt/format.h>

#include "mcp_servers/json_edit.h"
#include "workspace/config_files.h"

namespace tarnlex::mcp_servers::antigravity {
namespace {

constexpr std::string_view kAntigravityMcpLabel = "mcp_config.json";

bool has_server(const json& doc, const std::string& name) {
    if (!doc.is_object()) return false;
    auto servers = doc.find("mcpServers");
    return servers != doc.end() && servers->is_object() && servers->contains(name);
}

// A project path that is present and not blank; the user file otherwise.
Project usable_project(const Project& project) {
    if (project && !is_blank(*project)) return project;
    return std::nullopt;
}

// The file that holds an existing server: the project's when it has the name, else the user's.
Project scope_of(ssh::SshConnectionPool& pool, std::string_view workspace_id, const std::string& name,
                 const Project& project) {
    const auto target = usable_project(project);
    if (target && has_server(workspace::read_antigravity_mcp_config(pool, workspace_id, target), name)) return target;
    return std::nullopt;
}

Fallible<Project> target_of_add(std::string_view scope, const Project& project) {
    if (!is_project_scope(scope)) return Project();
    if (!usable_project(project)) return std::unexpected(std::string("项目级 MCP 需要提供项目路径"));
    return project;
}

template <class Edit>
Fallible<void> edit_antigravity_file(ssh::SshConnectionPool& pool, std::string_view workspace_id, const Project& project,
                                     Edit&& edit) {
    auto doc = TRY(workspace::read_antigravity_mcp_config_for_edit(pool, workspace_id, project));
    TRY(edit(doc));
    return workspace::write_antigravity_mcp_config(pool, workspace_id, project, doc);
}

}  // namespace

ServerRow row_of(const std::string& name, const json& entry, std::string scope) {
    ServerRow row;
    row.name = name;
    row.scope = std::move(scope);
    if (entry.is_object()) {
        if (auto c = entry.find("command"); c != entry.end() && c->is_string()) row.command = c->get<std::string>();
        if (auto a = entry.find("args"); a != entry.end()) row.args = string_elements(*a);
        row.env = string_map_field(entry, "env");
        row.headers = string_map_field(entry, "headers");
        if (auto d = entry.find("disabled"); d != entry.end() && d->is_boolean()) row.disabled = d->get<bool>();
        // serverUrl decides when present, even when it is not a string.
        auto url = entry.find("serverUrl");
        if (url == entry.end()) url = entry.find("httpUrl");
        if (url != entry.end() && url->is_string()) row.url = url->get<std::string>();
    }
    row.server_type = row.command.empty() ? "http" : "stdio";
    return row;
}

std::vector<ServerRow> list(const json& user_doc, const std::optional<json>& project_doc) {
    return merged_rows(user_doc, project_doc, row_of);
}

Fallible<void> add(json& doc, const std::string& name, const ServerSpec& spec) {
    json* servers = TRY(prepared_servers(doc, kAntigravityMcpLabel));
    if (servers->contains(name)) return std::unexpected(fmt::format("同作用域内已存在名为 {} 的 MCP 服务器", name));
    json entry = json::object();
    if (const auto* stdio = std::get_if<StdioServer>(&spec)) {
        entry["command"] = stdio->command;
        if (!stdio->args.empty()) entry["args"] = stdio->args;
        if (!stdio->env.empty()) entry["env"] = stdio->env;
    } else {
        const auto& remote = std::get<RemoteServer>(spec);
        entry["serverUrl"] = remote.url;
        if (!remote.headers.empty()) entry["headers"] = remote.headers;
    }
    (*servers)[name] = std::move(entry);
    return {};
}

Fallible<void> update(json& doc, const std::string& original_name, const std::string& name, const ServerSpec& spec) {
    json* servers = TRY(prepared_servers(doc, kAntigravityMcpLabel));
    json entry = json::object();
    if (auto old = servers->find(original_name); old != servers->end()) {
        if (old->is_object()) entry = *old;
        servers->erase(old);
    }
    if (const auto* stdio = std::get_if<StdioServer>(&spec)) {
        for (const char* key : {"serverUrl", "httpUrl", "headers", "authProviderType", "oauth"}) entry.erase(key);
        entry["command"] = stdio->command;
        entry["args"] = stdio->args;
        if (stdio->env.empty()) entry.erase("env");
        else entry["env"] = stdio->env;
    } else {
        const auto& remote = std::get<RemoteServer>(spec);
        for (const char* key : {"command", "args", "env", "httpUrl"}) entry.erase(key);
        entry["serverUrl"] = remote.url;
        if (remote.headers.empty()) entry.erase("headers");
        else entry["headers"] = remote.headers;
    }
    (*servers)[name] = std::move(entry);
    return {};
}

Fallible<void> remove(json& doc, const std::string& name) {
    json* servers = TRY(prepared_servers(doc, kAntigravityMcpLabel));
    servers->erase(name);
    return {};
}

Fallible<void> toggle(json& doc, const std::string& name, bool disabled) {
    json* servers = TRY(prepared_servers(doc, kAntigravityMcpLabel));
    auto entry = servers->find(name);
    if (entry == servers->end()) return std::unexpected(fmt::format("未找到 MCP 服务器 {}", name));
    if (!entry->is_object()) return std::unexpected(std::string("服务器条目不是对象"));
    // Enabling removes the flag; the tool's default is enabled.
    if (disabled) (*entry)["disabled"] = true;
    else entry->erase("disabled");
    return {};
}

std::vector<ServerRow> list_servers(ssh::SshConnectionPool& pool, std::string_view workspace_id, const Project& project) {
    std::optional<json> project_doc;
    if (const auto target = usable_project(project))
        project_doc = workspace::read_antigravity_mcp_config(pool, workspace_id, target);
    return list(workspace::read_antigravity_mcp_config(pool, workspace_id, std::nullopt), project_doc);
}

Fallible<void> add_server(ssh::SshConnectionPool& pool, std::string_view workspace_id, const std::string& name,
                          const ServerSpec& spec, std::string_view scope, const Project& project) {
    if (is_blank(name)) return std::unexpected(std::string("服务器名称不能为空"));
    if (const auto* remote = std::get_if<RemoteServer>(&spec); remote && is_blank(remote->url))
        return std::unexpected(std::string("远程 MCP 服务器必须填写 URL"));
    const auto target = TRY(target_of_add(scope, project));
    return edit_antigravity_file(pool, workspace_id, target, [&](json& doc) { return add(doc, name, spec); });
}

Fallible<void> update_server(ssh::SshConnectionPool& pool, std::string_view workspace_id, const std::string& original_name,
                             const std::string& name, const ServerSpec& spec, const Project& project) {
    const auto target = scope_of(pool, workspace_id, original_name, project);
    return edit_antigravity_file(pool, workspace_id, target,
                                 [&](json& doc) { return update(doc, original_name, name, spec); });
}

Fallible<void> remove_server(ssh::SshConnectionPool& pool, std::string_view workspace_id, const std::string& name,
                             const Project& project) {
    const auto target = scope_of(pool, workspace_id, name, project);
    return edit_antigravity_file(pool, workspace_id, target, [&](json& doc) { return remove(doc, name); });
}

Fallible<void> toggle_server(ssh::SshConnectionPool& pool, std::string_view workspace_id, const std::string& name,
                             bool disabled, const Project& project) {
    const auto target = scope_of(pool, workspace_id, name, project);
    return edit_antigravity_file(pool, workspace_id, target, [&](json& doc) { return toggle(doc, name, disabled); });
}

}  // namespace tarnlex::mcp_servers::antigravity
