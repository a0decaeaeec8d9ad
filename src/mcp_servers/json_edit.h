#pragma once
// Small pieces the scoped JSON dialects (Kimi Code, CodeBuddy) share: the prepared mcpServers
// object that never discards a value of another kind, string arrays, and the merged listing.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "mcp_servers/records.h"

namespace tarnlex::mcp_servers {

// The document's mcpServers object, created when missing; a top level or an mcpServers of another
// kind is refused ("{label} 顶层不是 JSON 对象，为免覆盖未作修改", "mcpServers 不是 JSON 对象，为免覆盖未作修改").
Fallible<json*> prepared_servers(json& doc, std::string_view label);
// The member key of an object, created as `fresh` when missing, refused when of another kind
// ("{key} 不是…，为免覆盖未作修改").
Fallible<json*> member_of_kind(json& object, const std::string& key, json fresh);

// The string elements of an array (others skipped); empty for anything else.
std::vector<std::string> string_elements(const json& value);
// Removes every string element equal to name from an array.
void erase_string(json& array, std::string_view name);
// The scoped dialects' add checks: "服务器名称不能为空" for a blank name, then
// "远程 MCP 服务器必须填写 URL" for a remote server with a blank URL.
Fallible<void> check_scoped_add(const std::string& name, const ServerSpec& spec);
// A stdio server's members in an entry: "command", "args" (when not empty, unless `always_args`)
// and "env" when not empty; on an update "args" always and "env" removed when empty.
void put_stdio_members(json& entry, const StdioServer& stdio, bool always_args);
void rewrite_stdio_members(json& entry, const StdioServer& stdio);
// A blank text: empty after trimming white space.
bool is_blank(std::string_view text);

// Appends a row after removing every row of the same name (a project entry replaces a user one).
void put_row(std::vector<ServerRow>& rows, ServerRow row);
// Stable sort by name in byte order.
void sort_by_name(std::vector<ServerRow>& rows);
// The rows of the user document's mcpServers, then the project document's replacing user rows of
// the same name, sorted by name; a document or mcpServers of another kind gives no rows.
using RowOfEntry = ServerRow (*)(const std::string& name, const json& entry, std::string scope);
std::vector<ServerRow> merged_rows(const json& user_doc, const std::optional<json>& project_doc, RowOfEntry row_of);

// A local file for a read-modify-write: missing or blank gives {}; "读取 {label} 失败: {err}" and
// "解析 {label} 失败: {err}" otherwise, so an unreadable file is never replaced.
Fallible<json> read_local_for_edit(const std::filesystem::path& path, std::string_view label);

// A local file for reading only: missing, unreadable or unparsable gives {}.
json read_local_or_empty(const std::filesystem::path& path);
// Whether the local file's mcpServers holds the name.
bool file_has_server(const std::filesystem::path& path, const std::string& name);
// The MCP host's bridge file: pretty JSON plus a line feed, 0600 through a temporary file, as it
// holds the bridge's bearer token ("创建目录失败: {err}", "序列化失败: {err}", "写入 {label} 失败: {err}").
Fallible<void> write_bridge_file(const std::filesystem::path& path, const json& doc, std::string_view label);
// Adds the bridge entry {command: bridge, env: {TARNLEX_RPC_ENDPOINT, TARNLEX_TOKEN}} as `name` to
// the local file ("同作用域内已存在名为 {} 的 MCP 服务器" when one is there).
Fallible<void> add_bridge_entry(const std::filesystem::path& path, std::string_view label,
                                const std::filesystem::path& bridge, const std::string& token, const std::string& name,
                                const std::filesystem::path& endpoint_file);

}  // namespace tarnlex::mcp_servers
