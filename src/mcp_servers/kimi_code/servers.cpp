/*
 * Supplies the Kimi-specific parts of the scoped JSON handling, gathered in kKimiDialect: where
 * mcp.json lies, how a spec becomes an entry and an entry a row, and how the document is read and
 * written. A row's type is inferred from the members present, so the functions that write entries
 * must drop leftovers that would mislead row_of. The bridge functions at the end work on the local
 * user file alone, through the shared helpers for local JSON files.
 */
#include "mcp_servers/kimi_code/servers.h"

#include "core/say.h"
#include "core/text.h"
#include "mcp_servers/json_edit.h"
#include "mcp_servers/scoped_json.h"
#include "workspace/tool_paths.h"
#include "workspace/workspace_fs.h"

namespace fs = std::filesystem;

namespace tarnlex::mcp_servers::kimi_code {
namespace {

constexpr workspace::BuiltinExpr kRemoteUserMcp = workspace::remote_tool_path<core::kKimiCodeTool, "/mcp.json">();

Fallible<workspace::FileAddress> kimi_mcp_address(std::string_view workspace_id, const Project& project) {
    if (project) {
        // The host path is joined as text, so trailing slashes are trimmed first: /srv/app/ gives
        // /srv/app/.kimi-code/mcp.json without a double slash.
        return workspace::FileAddress{fs::path(*project) / ".kimi-code" / "mcp.json",
                                      workspace::RemotePath::literal(std::string(core::trim_trailing_slashes(*project)) + "/.kimi-code/mcp.json"),
                                      "mcp.json"};
    }
    fs::path local;
    // The local home is looked up only for a local workspace, so failing to find it does not stop
    // work on a host; the local path stays empty there.
    if (!workspace::remote_host_id(workspace_id)) local = TRY(user_config_path());
    return workspace::FileAddress{local, kRemoteUserMcp, "mcp.json"};
}

json kimi_entry(const ServerSpec& spec) {
    json entry = json::object();
    if (const auto* stdio = std::get_if<StdioServer>(&spec)) {
        put_stdio_members(entry, *stdio, false);
    } else {
        const auto& remote = std::get<RemoteServer>(spec);
        entry["url"] = remote.url;
        // Plain http is not written down: an entry with a url and no transport reads back as http
        // in row_of.
        if (remote.server_type == "sse") entry["transport"] = "sse";
        if (!remote.headers.empty()) entry["headers"] = remote.headers;
    }
    return entry;
}

void rewrite_kimi_entry(json& entry, const ServerSpec& spec) {
    if (const auto* stdio = std::get_if<StdioServer>(&spec)) {
        for (const char* key : {"url", "transport", "headers"}) entry.erase(key);
        rewrite_stdio_members(entry, *stdio);
        return;
    }
    const auto& remote = std::get<RemoteServer>(spec);
    // A leftover command would win in row_of and list the remote server as stdio.
    for (const char* key : {"command", "args", "env"}) entry.erase(key);
    entry["url"] = remote.url;
    // Going from sse to http must erase the member, or row_of would go on answering sse.
    if (remote.server_type == "sse") entry["transport"] = "sse";
    else entry.erase("transport");
    if (remote.headers.empty()) entry.erase("headers");
    else entry["headers"] = remote.headers;
}

void mark_kimi_disabled(json& entry, bool disabled) {
    // A missing key means enabled, so enabling removes it rather than writing true.
    if (disabled) entry["enabled"] = false;
    else entry.erase("enabled");
}

// Swallows failures: an unknown home or a failed read gives an empty document. An edit must start
// from read_kimi_for_edit, which passes the error on, or the empty document could be written over
// the user's file.
json read_kimi_for_listing(ssh::SshConnectionPool& pool, std::string_view workspace_id, const Project& project) {
    auto address = kimi_mcp_address(workspace_id, project);
    if (!address) return json::object();
    auto doc = workspace::read_json(pool, workspace_id, *address);
    return doc ? std::move(*doc) : json::object();
}

Fallible<json> read_kimi_for_edit(ssh::SshConnectionPool& pool, std::string_view workspace_id, const Project& project) {
    return workspace::read_json_for_edit(pool, workspace_id, TRY(kimi_mcp_address(workspace_id, project)));
}

Fallible<void> write_kimi(ssh::SshConnectionPool& pool, std::string_view workspace_id, const Project& project, const json& doc) {
    return workspace::write_json(pool, workspace_id, TRY(kimi_mcp_address(workspace_id, project)), doc);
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
    // The order settles mixed entries: {"command": "npx", "url": "u"} is stdio, {"url": "u",
    // "transport": "sse"} is sse, {"url": "u"} is http. An empty command counts as missing.
    if (!row.command.empty()) row.server_type = "stdio";
    else if (transport != entry.end() && *transport == "sse") row.server_type = "sse";
    else if (!row.url.empty()) row.server_type = "http";
    else row.server_type = "stdio";
    return row;
}

// Filled by position, so the functions must follow the member order of ScopedJsonDialect.
const ScopedJsonDialect kKimiDialect{"mcp.json",          row_of,    kimi_entry, rewrite_kimi_entry, mark_kimi_disabled,
                                     read_kimi_for_listing, read_kimi_for_edit, write_kimi};

Fallible<fs::path> user_config_path() { return TRY(workspace::kimi_home()) / "mcp.json"; }

Fallible<void> write_config_file(const fs::path& path, const json& doc) { return write_bridge_file(path, doc, "mcp.json"); }

bool has_entry(const std::string& name) {
    auto path = user_config_path();
    return path && file_has_server(*path, name);
}

Fallible<void> remove_entry(const std::string& name) {
    const auto path = TRY(user_config_path());
    auto doc = TRY(read_local_for_edit(path, "mcp.json"));
    TRY(remove(doc, name));
    return write_config_file(path, doc);
}

Fallible<std::string> upsert_bridge_entry(const fs::path& bridge, const std::string& token, const std::string& name,
                                          const fs::path& endpoint_file) {
    // add_bridge_entry refuses a name that is already there, so an old entry has to go first; the
    // add then reads the file afresh.
    if (has_entry(name)) TRY(remove_entry(name));
    if (is_blank(name)) return std::unexpected(core::say("mcp_servers.name_empty", "服务器名称不能为空"));
    const auto path = TRY(user_config_path());
    TRY(add_bridge_entry(path, "mcp.json", bridge, token, name, endpoint_file));
    return path.string();
}

}  // namespace tarnlex::mcp_servers::kimi_code
