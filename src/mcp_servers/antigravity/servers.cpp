/*
 * Converts between Antigravity's JSON entries and the shared server types: one function reads an
 * entry into a list row, one builds a new entry, and one rewrites an entry in place. None of them
 * opens a file; kAntigravityDialect hands them to the scoped JSON code together with the workspace
 * functions that read and write the config. Reading skips a command, URL or flag of the wrong JSON
 * type instead of failing.
 */
#include "mcp_servers/antigravity/servers.h"

#include "mcp_servers/json_edit.h"
#include "mcp_servers/scoped_json.h"
#include "workspace/config_files.h"

namespace tarnlex::mcp_servers::antigravity {
namespace {

json antigravity_entry(const ServerSpec& spec) {
    json entry = json::object();
    if (const auto* stdio = std::get_if<StdioServer>(&spec)) {
        put_stdio_members(entry, *stdio, false);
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
        rewrite_stdio_members(entry, *stdio);
        return;
    }
    const auto& remote = std::get<RemoteServer>(spec);
    // The stdio members have to go, since row_of calls an entry with a non-empty command "stdio"
    // even beside a serverUrl. httpUrl goes so that a single address is left.
    for (const char* key : {"command", "args", "env", "httpUrl"}) entry.erase(key);
    entry["serverUrl"] = remote.url;
    // An empty map means the server has no headers, so earlier ones must not survive the rewrite.
    if (remote.headers.empty()) entry.erase("headers");
    else entry["headers"] = remote.headers;
}

// Enabling removes the flag; the tool's default is enabled.
void mark_antigravity_disabled(json& entry, bool disabled) {
    if (disabled) entry["disabled"] = true;
    else entry.erase("disabled");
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
    // The command alone decides: an entry with both command and serverUrl is "stdio", and one with
    // neither is "http".
    row.server_type = row.command.empty() ? "http" : "stdio";
    return row;
}

// The initialisers are positional, so their order must follow the members of ScopedJsonDialect.
const ScopedJsonDialect kAntigravityDialect{"mcp_config.json",
                                            row_of,
                                            antigravity_entry,
                                            rewrite_antigravity_entry,
                                            mark_antigravity_disabled,
                                            workspace::read_antigravity_mcp_config,
                                            workspace::read_antigravity_mcp_config_for_edit,
                                            workspace::write_antigravity_mcp_config};

}  // namespace tarnlex::mcp_servers::antigravity
