#pragma once
// Area `src/mcp_servers/` in full (docs/ARCHITECTURE.md has one line per area): The MCP server
// lists of the agent tools (namespace `tarnlex::mcp_servers`): the one record model (`records.h`:
// `ServerRow` serialised with the tool's type key, `StdioServer`/`RemoteServer`, the shared checks
// and entry forms, `string_map_field`) and one sub-folder per tool dialect: `claude_code/`
// (`.claude.json`: user and project scope, per-project `disabledMcpServers`), `gemini_cli/`
// (`settings.json` `mcpServers`), `kimi_code/` (the Kimi home's `mcp.json` and
// `<project>/.kimi-code/mcp.json`, `enabled: false` marks) and `codebuddy/` (the user file among
// three candidates, `<project>/.mcp.json`, the local file's per-project disabled lists; user and
// local paths resolved on a host by one script), `codex/` (`[mcp_servers.*]` of Codex's
// `config.toml`, through `codex_config`'s document), `antigravity/` (`mcp_config.json` in
// `~/.gemini/config` and `<project>/.agents`; `serverUrl` written, `httpUrl` read, `disabled:
// true` marks), and `grok/` (no file: every operation is one or two `grok mcp` runs, here through
// core's runner with a time limit and the process group killed, output UTF-8 else GBK through
// `core::decode_output`, on a host through `remote::run_remote_script`; the `list --json` output
// read by a SAX parser that refuses a member given twice), `pi/` (the `servers` array of
// `pi-mcp-servers.json` in Pi's agent folder: no scope, one record for both kinds, edits that
// leave unreadable elements, unmanaged members and other top-level members untouched; add, update,
// toggle and import write the bridge script of `pi/bridge.h` into the workspace), with
// the pieces the scoped dialects share in `json_edit.h`; Kimi Code and CodeBuddy also write and
// remove the MCP host's bridge entry in the local user file (0600). Project paths reach a host as
// literal addresses. Each dialect has pure document edits (tested without files) and workspace
// bodies that read through `tarnlex::workspace`, edit, and write the whole file back, writing
// nothing when a step fails or a container has an unexpected kind. Commands:
// `src/commands/mcp_servers.cpp`, `gemini_mcp_servers.cpp`, `grok_mcp_servers.cpp`,
// `scoped_mcp_servers.cpp` (Kimi Code, CodeBuddy and Antigravity, one set of declarations over
// each dialect), `codex_config.cpp`, `pi_mcp_servers.cpp`.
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
