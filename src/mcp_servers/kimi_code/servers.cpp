#include "mcp_servers/kimi_code/servers.h"

#include <fmt/format.h>

#include "core/files.h"
#include "core/json_utils.h"
#include "mcp_servers/json_edit.h"
#include "tool_config/kimi_code/paths.h"
#include "workspace/workspace_fs.h"

namespace fs = std::filesystem;

namespace tarnlex::mcp_servers::kimi_code {
namespace {

constexpr workspace::BuiltinExpr kRemoteUserMcp("${KIMI_CODE_HOME:-$HOME/.kimi-code}/mcp.json");

Fallible<workspace::FileAddress> kimi_mcp_address(std::string_view workspace_id, const Project& project) {
    if (project) {
        return workspace::FileAddress{fs::path(*project) / ".kimi-code" / "mcp.json",
                                      workspace::RemotePath::literal(without_trailing_slashes(*project) + "/.kimi-code/mcp.json"),
                                      "mcp.json"};
    }
    fs::path local;
    if (!workspace::remote_host_id(workspace_id)) local = TRY(user_config_path());
    return workspace::FileAddress{local, kRemoteUserMcp, "mcp.json"};
}

json read_for_listing(ssh::SshConnectionPool& pool, std::string_view workspace_id, const Project& project) {
    auto address = kimi_mcp_address(workspace_id, project);
    if (!address) return json::object();
    auto doc = workspace::read_json(pool, workspace_id, *address);
    return doc ? std::move(*doc) : json::object();
}

template <class Edit>
Fallible<void> edit_kimi_file(ssh::SshConnectionPool& pool, std::string_view workspace_id, const Project& project,
                              Edit&& edit) {
    const auto address = TRY(kimi_mcp_address(workspace_id, project));
    auto doc = TRY(workspace::read_json_for_edit(pool, workspace_id, address));
    TRY(edit(doc));
    return workspace::write_json(pool, workspace_id, address, doc);
}

}  // namespace

ServerRow row_of(const std::string& name, const json& entry, std::string scope) {
    ServerRow row;
    row.name = name;
    row.scope = std::move(scope);
    if (!entry.is_object()) {
        row.server_type = "stdio";
        return row;
    }
    if (auto c = entry.find("command"); c != entry.end() && c->is_string()) row.command = c->get<std::string>();
    if (auto a = entry.find("args"); a != entry.end()) row.args = string_elements(*a);
    row.env = string_map_field(entry, "env");
    row.headers = string_map_field(entry, "headers");
    if (auto u = entry.find("url"); u != entry.end() && u->is_string()) row.url = u->get<std::string>();
    if (auto e = entry.find("enabled"); e != entry.end() && e->is_boolean()) row.disabled = !e->get<bool>();
    const auto transport = entry.find("transport");
    if (!row.command.empty()) row.server_type = "stdio";
    else if (transport != entry.end() && *transport == "sse") row.server_type = "sse";
    else if (!row.url.empty()) row.server_type = "http";
    else row.server_type = "stdio";
    return row;
}

std::vector<ServerRow> list(const json& user_doc, const std::optional<json>& project_doc) {
    return merged_rows(user_doc, project_doc, row_of);
}

Fallible<void> add(json& doc, const std::string& name, const ServerSpec& spec) {
    json* servers = TRY(prepared_servers(doc, "mcp.json"));
    if (servers->contains(name)) return std::unexpected(fmt::format("同作用域内已存在名为 {} 的 MCP 服务器", name));
    json entry = json::object();
    if (const auto* stdio = std::get_if<StdioServer>(&spec)) {
        entry["command"] = stdio->command;
        if (!stdio->args.empty()) entry["args"] = stdio->args;
        if (!stdio->env.empty()) entry["env"] = stdio->env;
    } else {
        const auto& remote = std::get<RemoteServer>(spec);
        entry["url"] = remote.url;
        if (remote.server_type == "sse") entry["transport"] = "sse";
        if (!remote.headers.empty()) entry["headers"] = remote.headers;
    }
    (*servers)[name] = std::move(entry);
    return {};
}

Fallible<void> update(json& doc, const std::string& original_name, const std::string& name, const ServerSpec& spec) {
    json* servers = TRY(prepared_servers(doc, "mcp.json"));
    json entry = json::object();
    if (auto old = servers->find(original_name); old != servers->end()) {
        if (old->is_object()) entry = *old;
        servers->erase(old);
    }
    if (const auto* stdio = std::get_if<StdioServer>(&spec)) {
        for (const char* key : {"url", "transport", "headers"}) entry.erase(key);
        entry["command"] = stdio->command;
        entry["args"] = stdio->args;
        if (stdio->env.empty()) entry.erase("env");
        else entry["env"] = stdio->env;
    } else {
        const auto& remote = std::get<RemoteServer>(spec);
        for (const char* key : {"command", "args", "env"}) entry.erase(key);
        entry["url"] = remote.url;
        if (remote.server_type == "sse") entry["transport"] = "sse";
        else entry.erase("transport");
        if (remote.headers.empty()) entry.erase("headers");
        else entry["headers"] = remote.headers;
    }
    (*servers)[name] = std::move(entry);
    return {};
}

Fallible<void> remove(json& doc, const std::string& name) {
    json* servers = TRY(prepared_servers(doc, "mcp.json"));
    servers->erase(name);
    return {};
}

Fallible<void> toggle(json& doc, const std::string& name, bool disabled) {
    json* servers = TRY(prepared_servers(doc, "mcp.json"));
    auto entry = servers->find(name);
    if (entry == servers->end()) return std::unexpected(fmt::format("未找到 MCP 服务器 {}", name));
    if (!entry->is_object()) return std::unexpected(std::string("服务器条目不是对象"));
    if (disabled) (*entry)["enabled"] = false;
    else entry->erase("enabled");
    return {};
}

Fallible<Project> project_path_for_scope(std::string_view scope, const Project& project) {
    if (scope != "project") return Project();
    if (!project || is_blank(*project)) return std::unexpected(std::string("项目级 MCP 需要提供项目路径"));
    return project;
}

std::string detect_scope(ssh::SshConnectionPool& pool, std::string_view workspace_id, const std::string& name,
                         const Project& project) {
    if (!project || is_blank(*project)) return "user";
    const auto doc = read_for_listing(pool, workspace_id, project);
    const auto servers = doc.is_object() ? doc.find("mcpServers") : doc.end();
    return servers != doc.end() && servers->is_object() && servers->contains(name) ? "project" : "user";
}

std::vector<ServerRow> list_servers(ssh::SshConnectionPool& pool, std::string_view workspace_id, const Project& project) {
    std::optional<json> project_doc;
    if (project && !is_blank(*project)) project_doc = read_for_listing(pool, workspace_id, project);
    return list(read_for_listing(pool, workspace_id, std::nullopt), project_doc);
}

Fallible<void> add_server(ssh::SshConnectionPool& pool, std::string_view workspace_id, const std::string& name,
                          const ServerSpec& spec, std::string_view scope, const Project& project) {
    TRY(check_scoped_add(name, spec));
    const auto target = TRY(project_path_for_scope(scope, project));
    return edit_kimi_file(pool, workspace_id, target, [&](json& doc) { return add(doc, name, spec); });
}

Fallible<void> update_server(ssh::SshConnectionPool& pool, std::string_view workspace_id, const std::string& original_name,
                             const std::string& name, const ServerSpec& spec, const Project& project) {
    const auto target = TRY(project_path_for_scope(detect_scope(pool, workspace_id, original_name, project), project));
    return edit_kimi_file(pool, workspace_id, target, [&](json& doc) { return update(doc, original_name, name, spec); });
}

Fallible<void> remove_server(ssh::SshConnectionPool& pool, std::string_view workspace_id, const std::string& name,
                             const Project& project) {
    const auto target = TRY(project_path_for_scope(detect_scope(pool, workspace_id, name, project), project));
    return edit_kimi_file(pool, workspace_id, target, [&](json& doc) { return remove(doc, name); });
}

Fallible<void> toggle_server(ssh::SshConnectionPool& pool, std::string_view workspace_id, const std::string& name,
                             bool disabled, const Project& project) {
    const auto target = TRY(project_path_for_scope(detect_scope(pool, workspace_id, name, project), project));
    return edit_kimi_file(pool, workspace_id, target, [&](json& doc) { return toggle(doc, name, disabled); });
}

Fallible<fs::path> user_config_path() { return TRY(tool_config::kimi_code::kimi_home()) / "mcp.json"; }

json read_config_file(const fs::path& path) {
    auto text = core::read_file(path);
    if (!text) return json::object();
    auto doc = core::parse_json(*text);
    return doc.is_discarded() ? json::object() : doc;
}

Fallible<void> write_config_file(const fs::path& path, const json& doc) {
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("创建目录失败: {}", ec.message()));
    auto text = TRY(workspace::pretty_json(doc, "序列化失败"));
    // It holds the bridge's bearer token.
    if (auto written = core::write_file_atomic(path, text + "\n", core::NewFileMode::OwnerOnly); !written)
        return std::unexpected(fmt::format("写入 mcp.json 失败: {}", written.error()));
    return {};
}

bool has_entry(const std::string& name) {
    auto path = user_config_path();
    if (!path) return false;
    const auto doc = read_config_file(*path);
    if (!doc.is_object()) return false;
    auto servers = doc.find("mcpServers");
    return servers != doc.end() && servers->is_object() && servers->contains(name);
}

Fallible<void> remove_entry(const std::string& name) {
    const auto path = TRY(user_config_path());
    auto doc = TRY(read_local_for_edit(path, "mcp.json"));
    TRY(remove(doc, name));
    return write_config_file(path, doc);
}

Fallible<std::string> upsert_bridge_entry(const fs::path& bridge, const std::string& token, const std::string& name,
                                          const fs::path& endpoint_file) {
    const StringMap env{{"TARNLEX_TOKEN", token}, {"TARNLEX_RPC_ENDPOINT", endpoint_file.string()}};
    if (has_entry(name)) TRY(remove_entry(name));
    if (is_blank(name)) return std::unexpected(std::string("服务器名称不能为空"));
    const auto path = TRY(user_config_path());
    auto doc = TRY(read_local_for_edit(path, "mcp.json"));
    json* servers = TRY(prepared_servers(doc, "mcp.json"));
    if (servers->contains(name)) return std::unexpected(fmt::format("同作用域内已存在名为 {} 的 MCP 服务器", name));
    (*servers)[name] = json{{"command", bridge.string()}, {"env", env}};
    TRY(write_config_file(path, doc));
    return path.string();
}

}  // namespace tarnlex::mcp_servers::kimi_code
