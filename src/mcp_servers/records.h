#pragma once
// The agent tools' MCP server lists, one record model over each tool's own file dialect, and Pi's
// bridge.
// Its files in detail: docs/ARCHITECTURE.md, "Areas in detail".
//
// The MCP server record every tool's list shows, and the two kinds of server an edit writes.
// Each dialect's sub-folder maps them onto its tool's own file (Grok's onto `grok mcp` runs); every
// file is read and written through the workspace file access, so they work the same on a remote host.
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"

namespace tarnlex::mcp_servers {

using json = nlohmann::json;
using StringMap = std::map<std::string, std::string>;

// A program with its arguments and environment.
struct StdioServer {
    std::string command;
    std::vector<std::string> args;
    StringMap env;
};
// An endpoint reached over HTTP; server_type is stored as given ("http", "sse").
struct RemoteServer {
    std::string server_type;
    std::string url;
    StringMap headers;
};
using ServerSpec = std::variant<StdioServer, RemoteServer>;

// One list row; every field is always serialised.
struct ServerRow {
    std::string name;
    std::string command;
    std::vector<std::string> args;
    StringMap env;
    bool disabled = false;
    std::string scope;  // "user" or "project"
    std::string server_type;
    std::string url;
    StringMap headers;
};

// The row as each tool's page reads it: the type under "server_type" or "serverType", with or
// without the scope.
struct ScopedRow : ServerRow {};       // server_type, scope
struct CamelScopedRow : ServerRow {};  // serverType, scope
struct PlainRow : ServerRow {};        // server_type
struct CamelRow : ServerRow {};        // serverType
nlohmann::ordered_json to_json(const ScopedRow& row);
nlohmann::ordered_json to_json(const CamelScopedRow& row);
nlohmann::ordered_json to_json(const PlainRow& row);
nlohmann::ordered_json to_json(const CamelRow& row);
template <class View>
std::vector<View> rows_as(std::vector<ServerRow> rows) {
    std::vector<View> out;
    out.reserve(rows.size());
    for (auto& row : rows) out.push_back(View{std::move(row)});
    return out;
}

// The row with its type under type_key ("server_type" or "serverType"); scope only when asked.
nlohmann::ordered_json to_json(const ServerRow& row, std::string_view type_key, bool with_scope = true);
nlohmann::ordered_json to_json(const std::vector<ServerRow>& rows, std::string_view type_key, bool with_scope = true);

// The string members of value[key] when that is an object; other members are skipped.
StringMap string_map_field(const json& value, std::string_view key);

// "project" selects the project scope; any other text the user scope.
inline bool is_project_scope(std::string_view scope) { return scope == "project"; }

// The type a row shows: the entry's string "type", else "stdio" with a command and "http" without.
std::string row_server_type(const json& entry, const std::string& command);

// The row of a readable entry (has_typed_stdio_members); disabled is left false for the dialect.
ServerRow row_of_entry(const std::string& name, const json& entry, std::string scope);

// The add commands' checks before any read: "Server 名称不能为空", then "命令不能为空" (stdio) or
// "URL 不能为空" (remote). Plain emptiness: a name of blanks passes.
Fallible<void> check_add(const std::string& name, const ServerSpec& spec);
// The update commands' checks: the remote form checks name and url; the stdio form nothing.
Fallible<void> check_update(const std::string& name, const ServerSpec& spec);

// The entry an edit writes: command, args and env (env only when non-empty unless always_env),
// or type, url and headers (headers only when non-empty).
json entry_of(const ServerSpec& spec, bool always_env);

// An object whose command (when present) is a string, args an array of strings and env an
// object of strings: what the tools' typed readers accept.
bool has_typed_stdio_members(const json& entry);

}  // namespace tarnlex::mcp_servers
