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

// The path text without its trailing "/" characters.
std::string without_trailing_slashes(std::string_view path);

}  // namespace tarnlex::mcp_servers
