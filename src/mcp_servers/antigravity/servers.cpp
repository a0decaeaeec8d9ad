#include "mcp_servers/antigravity/servers.h"

#include "mcp_servers/json_edit.h"
#include "mcp_servers/scoped_json.h"
#include "workspace/config_files.h"

namespace tarnlex::mcp_servers::antigravity {
namespace {

json antigravity_entry(const ServerSpec& spec) {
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
    return entry;
}

void rewrite_antigravity_entry(json& entry, const ServerSpec& spec) {
    if (const auto* stdio = std::get_if<StdioServer>(&spec)) {
        for (const char* key : {"serverUrl", "httpUrl", "headers", "authProviderType", "oauth"}) entry.erase(key);
        entry["command"] = stdio->command;
        entry["args"] = stdio->args;
        if (stdio->env.empty()) entry.erase("env");
        else entry["env"] = stdio->env;
        return;
    }
    const auto& remote = std::get<RemoteServer>(spec);
    for (const char* key : {"command", "args", "env", "httpUrl"}) entry.erase(key);
    entry["serverUrl"] = remote.url;
    if (remote.headers.empty()) entry.erase("headers");
    else entry["headers"] = remote.headers;
}

// Enabling removes the flag; the tool's default is enabled.
void mark_antigravity_disabled(json& entry, bool disabled) {
    if (disabled) entry["disabled"] = true;
    else entry.erase("disabled");
}

const ScopedJsonDialect kAntigravityDialect{"mcp_config.json",
                                            row_of,
                                            antigravity_entry,
                                            rewrite_antigravity_entry,
                                            mark_antigravity_disabled,
                                            workspace::read_antigravity_mcp_config,
                                            workspace::read_antigravity_mcp_config_for_edit,
                                            workspace::write_antigravity_mcp_config};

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
    return scoped_json::add(doc, kAntigravityDialect, name, spec);
}

Fallible<void> update(json& doc, const std::string& original_name, const std::string& name, const ServerSpec& spec) {
    return scoped_json::update(doc, kAntigravityDialect, original_name, name, spec);
}

Fallible<void> remove(json& doc, const std::string& name) { return scoped_json::remove(doc, kAntigravityDialect, name); }

Fallible<void> toggle(json& doc, const std::string& name, bool disabled) {
    return scoped_json::toggle(doc, kAntigravityDialect, name, disabled);
}

std::vector<ServerRow> list_servers(ssh::SshConnectionPool& pool, std::string_view workspace_id, const Project& project) {
    return scoped_json::list_servers(pool, workspace_id, kAntigravityDialect, project);
}

Fallible<void> add_server(ssh::SshConnectionPool& pool, std::string_view workspace_id, const std::string& name,
                          const ServerSpec& spec, std::string_view scope, const Project& project) {
    return scoped_json::add_server(pool, workspace_id, kAntigravityDialect, name, spec, scope, project);
}

Fallible<void> update_server(ssh::SshConnectionPool& pool, std::string_view workspace_id, const std::string& original_name,
                             const std::string& name, const ServerSpec& spec, const Project& project) {
    return scoped_json::update_server(pool, workspace_id, kAntigravityDialect, original_name, name, spec, project);
}

Fallible<void> remove_server(ssh::SshConnectionPool& pool, std::string_view workspace_id, const std::string& name,
                             const Project& project) {
    return scoped_json::remove_server(pool, workspace_id, kAntigravityDialect, name, project);
}

Fallible<void> toggle_server(ssh::SshConnectionPool& pool, std::string_view workspace_id, const std::string& name,
                             bool disabled, const Project& project) {
    return scoped_json::toggle_server(pool, workspace_id, kAntigravityDialect, name, disabled, project);
}

}  // namespace tarnlex::mcp_servers::antigravity
