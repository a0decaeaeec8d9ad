/*
 * Reduces server entries written in different shapes to one EntryProbe. Entries from JSON files go
 * straight to inspect_entry, and Codex's TOML is first turned into JSON so that it takes the same
 * path. Rows that were already listed go through classify_entry or classify_grok_entry instead.
 * codex_session_override builds on the Codex lookup and answers only for an entry that starts a
 * command.
 */
#include "integration/probes.h"

#include <cctype>
#include <toml++/toml.h>

#include "core/files.h"
#include "core/text.h"
#include "startup/mcp_entries.h"

namespace tarnlex::integration {

namespace {

// A null or other non-object value gives none, so inspect_entry can pass an env it never found.
std::optional<std::string> text_of(const json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(std::string(key));
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The match is exact: "Bearer abc" gives "abc", while "bearer abc" comes back unchanged.
std::string without_bearer(std::string value) {
    constexpr std::string_view kBearer = "Bearer ";
    if (value.starts_with(kBearer)) value.erase(0, kBearer.size());
    return value;
}

// Trimming serves only the test; the text itself is returned with its spaces, so " a " stays " a
// ".
std::optional<std::string> non_blank(const std::string& text) {
    if (core::trim(text).empty()) return std::nullopt;
    return text;
}

std::optional<std::string> map_value(const mcp_servers::StringMap& map, const std::string& key) {
    auto it = map.find(key);
    return it == map.end() ? std::nullopt : non_blank(it->second);
}

std::optional<std::string> header_token(const mcp_servers::StringMap& headers) {
    // When both spellings are present, the capitalised one wins.
    auto it = headers.find("Authorization");
    if (it == headers.end()) it = headers.find("authorization");
    if (it == headers.end()) return std::nullopt;
    return without_bearer(it->second);
}

// toml++ table to JSON, enough for reading an entry back (strings, numbers, booleans, arrays, tables).
json to_json(const toml::node& node) {
    if (auto* t = node.as_table()) {
        json out = json::object();
        for (const auto& [key, value] : *t) out[std::string(key.str())] = to_json(value);
        return out;
    }
    if (auto* a = node.as_array()) {
        json out = json::array();
        for (const auto& value : *a) out.push_back(to_json(value));
        return out;
    }
    // Each branch checks the node's kind before it dereferences value(), so the optional is filled
    // there.
    if (auto s = node.value<std::string>(); s && node.is_string()) return *s;
    if (node.is_boolean()) return *node.value<bool>();
    if (node.is_integer()) return *node.value<std::int64_t>();
    if (node.is_floating_point()) return *node.value<double>();
    // Dates and times end up here as null, which text_of later reads as an absent field.
    return json();
}

}  // namespace

EntryProbe inspect_entry(const json& entry) {
    EntryProbe probe;
    const auto type = text_of(entry, "type");
    const auto url = text_of(entry, "url");
    // The HTTP test comes first, so an entry with both a url and a command reads as "http" with no
    // command. A type of "remote" alone is enough, and url then stays absent.
    if ((type && (*type == "http" || *type == "sse" || *type == "remote")) || url) {
        probe.transport = "http";
        probe.url = url;
        if (entry.contains("headers")) {
            const auto& headers = entry["headers"];
            auto auth = text_of(headers, "Authorization");
            if (!auth) auth = text_of(headers, "authorization");
            if (auth) probe.token = without_bearer(*auth);
        }
        return probe;
    }
    // ["node", "a.js"] gives "node", and the arguments are dropped. An empty list gives no
    // command, so the transport becomes "unknown".
    const json command = entry.is_object() && entry.contains("command") ? entry["command"] : json();
    if (command.is_string()) probe.command = command.get<std::string>();
    else if (command.is_array() && !command.empty() && command[0].is_string()) probe.command = command[0].get<std::string>();
    else if (command.is_object()) probe.command = text_of(command, "path");
    probe.transport = probe.command ? "stdio" : "unknown";
    json env;
    // The first key present wins, whatever its kind: if env is a string and environment an object,
    // env is taken and both token and endpoint read as absent.
    if (entry.is_object() && entry.contains("env")) env = entry["env"];
    else if (entry.is_object() && entry.contains("environment")) env = entry["environment"];
    else if (command.is_object() && command.contains("env")) env = command["env"];
    probe.token = text_of(env, "TARNLEX_TOKEN");
    probe.endpoint = text_of(env, "TARNLEX_RPC_ENDPOINT");
    return probe;
}

EntryProbe classify_entry(const mcp_servers::ServerRow& row) {
    // The values are positional and must follow the field order of EntryProbe: transport, command,
    // url, token, endpoint.
    if (!core::trim(row.url).empty()) return EntryProbe{"http", std::nullopt, row.url, header_token(row.headers), std::nullopt};
    return classify_grok_entry(row);
}

EntryProbe classify_grok_entry(const mcp_servers::ServerRow& row) {
    EntryProbe probe;
    probe.command = non_blank(row.command);
    probe.transport = probe.command ? "stdio" : "unknown";
    // Read even when there is no command, so an "unknown" probe can still carry a token. A blank
    // value counts as absent.
    probe.token = map_value(row.env, "TARNLEX_TOKEN");
    probe.endpoint = map_value(row.env, "TARNLEX_RPC_ENDPOINT");
    return probe;
}

std::optional<EntryProbe> check_json_entry(const fs::path& path, std::string_view servers_key, std::string_view name) {
    auto doc = startup::read_client_json(path);
    if (!doc || !doc->is_object()) return std::nullopt;
    auto servers = doc->find(std::string(servers_key));
    if (servers == doc->end() || !servers->is_object()) return std::nullopt;
    auto entry = servers->find(std::string(name));
    // None means there is no such entry; one of an unexpected shape, such as a bare string, still
    // gives a probe with transport "unknown".
    if (entry == servers->end()) return std::nullopt;
    return inspect_entry(*entry);
}

std::optional<EntryProbe> check_codex_entry(const fs::path& codex_home, std::string_view name) {
    auto text = core::read_file(codex_home / "config.toml");
    if (!text) return std::nullopt;
    // toml::parse reports bad syntax by throwing, and the catch turns that into "no entry".
    // servers and entry point into doc, so the conversion to JSON happens while doc is alive.
    try {
        const toml::table doc = toml::parse(*text);
        const auto* servers = doc["mcp_servers"].as_table();
        if (!servers) return std::nullopt;
        const auto* entry = servers->get(name);
        if (!entry) return std::nullopt;
        return inspect_entry(to_json(*entry));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<CodexSessionOverride> codex_session_override(const fs::path& codex_home, bool dev,
                                                           std::string_view session_id) {
    // Trimmed before the length is measured, so surrounding spaces do not count towards the 64.
    const std::string id(core::trim(session_id));
    if (id.empty() || id.size() > 64) return std::nullopt;
    // The cast is needed because isalnum is undefined for negative values, which bytes above 127
    // become where char is signed.
    for (char c : id)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return std::nullopt;
    const auto name = entry_name(dev);
    auto probe = check_codex_entry(codex_home, name);
    // An HTTP entry is turned away because the override sets a variable in the environment of a
    // started command.
    if (!probe || probe->transport != "stdio" || !probe->command) return std::nullopt;
    // With an entry named x and the id " a-1 ", the key is "mcp_servers.x.env.TARNLEX_SESSION_ID"
    // and the value "a-1".
    return CodexSessionOverride{"mcp_servers." + name + ".env.TARNLEX_SESSION_ID", id};
}

}  // namespace tarnlex::integration
