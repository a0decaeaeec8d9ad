#pragma once
// Pi's MCP servers: the "servers" array of pi-mcp-servers.json in Pi's agent folder, which the
// bridge extension (pi/bridge.h) reads at Pi's start. Rows have no scope. Edits change
// only the elements they name: elements we cannot read, members we do not manage and top-level
// members beside "servers" are written back untouched, and a file that does not parse, or whose
// top level or "servers" is of another kind, is never replaced.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "mcp_servers/records.h"

namespace tarnlex::ssh {
class SshConnectionPool;
}

namespace tarnlex::mcp_servers::pi {

// The list row of an element: an object with a string name whose other members, when present,
// have their types (command/serverType/url strings, args an array of strings, env/headers objects
// of strings, disabled a boolean); missing ones take the defaults (type "stdio"). None otherwise.
std::optional<ServerRow> row_of(const json& element);
// The readable elements of a document, in file order; anything but {"servers": [...]} gives none.
std::vector<ServerRow> rows_of(const json& doc);

// The element the file stores for a row: exactly its eight members.
json element_of(const ServerRow& row);

// Checks before any read, in order: "服务器名称不能为空", "服务器名称只能包含字母、数字、连字符和下划线",
// "stdio 类型必须填写启动命令", "不支持的服务器类型: {type}", "http / sse 类型必须填写服务器地址",
// "服务器地址需以 http:// 或 https:// 开头". Trims only to check; the row is stored as given.
Fallible<void> validate_server(const ServerRow& row);

// Document edits (no validation). A name is taken when any element has it as its string name.
Fallible<void> add(json& doc, const ServerRow& row);  // "已存在同名服务器: {name}"
// Replaces the readable element named original_name in place, keeping its disabled flag and its
// unmanaged members ("未找到服务器: {name}", "已存在同名服务器: {name}").
Fallible<void> update(json& doc, const std::string& original_name, const ServerRow& row);
Fallible<void> remove(json& doc, const std::string& name);
Fallible<void> toggle(json& doc, const std::string& name, bool disabled);

// <agent dir>/pi-mcp-servers.json on this machine; "无法获取用户主目录".
Fallible<std::filesystem::path> config_path();
// What the front-end shows: the unresolved expression for "remote:…", else the local path ("" when
// it cannot be determined).
std::string config_path_text(std::string_view workspace_id);

// The workspace's list; a file that does not parse is "Pi 的 MCP 配置格式有误，为避免覆盖已中止读取：
// {err}（文件：{path}）".
Fallible<std::vector<ServerRow>> read_servers(ssh::SshConnectionPool& pool, std::string_view workspace_id);
// The commands' bodies. Add, update and toggle write the bridge script after the list; remove
// leaves it alone.
Fallible<void> add_server(ssh::SshConnectionPool& pool, std::string_view workspace_id, const ServerRow& row);
Fallible<void> update_server(ssh::SshConnectionPool& pool, std::string_view workspace_id,
                             const std::string& original_name, const ServerRow& row);
Fallible<void> remove_server(ssh::SshConnectionPool& pool, std::string_view workspace_id, const std::string& name);
Fallible<void> toggle_server(ssh::SshConnectionPool& pool, std::string_view workspace_id, const std::string& name,
                             bool disabled);

struct ImportResult {
    std::vector<std::string> imported;
    std::vector<std::string> skipped;  // Pi already had the name
    std::vector<std::string> errors;   // "{name}：{message}"
};
nlohmann::ordered_json to_json(const ImportResult& result);
// Adds each row whose name Pi's list did not have, one add at a time; writes the bridge script
// when any was added.
Fallible<ImportResult> import_servers(ssh::SshConnectionPool& pool, std::string_view workspace_id,
                                      const std::vector<ServerRow>& rows);

// Writes the bridge script into the workspace's extensions folder ("Pi 桥接扩展").
Fallible<void> ensure_bridge_extension(ssh::SshConnectionPool& pool, std::string_view workspace_id);

}  // namespace tarnlex::mcp_servers::pi
