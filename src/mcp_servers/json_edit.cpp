/*
 * Edits and reads JSON documents whose mcpServers object is keyed by server name. A local edit
 * runs through read_local_for_edit, prepared_servers, a change made through the returned pointer
 * and write_bridge_file, and a failure in an earlier step ends it before the file is written.
 * Listing is lenient instead: a document of an unexpected shape gives no rows. The returned
 * pointers lead into the caller's document, which must stay alive and in place while they are
 * used.
 */
#include "mcp_servers/json_edit.h"

#include <algorithm>

#include "core/files.h"
#include "core/json_utils.h"
#include "core/say.h"
#include "core/text.h"
#include "workspace/file_transport.h"
#include "workspace/workspace_fs.h"

namespace tarnlex::mcp_servers {

Fallible<json*> prepared_servers(json& doc, std::string_view label) {
    // A document that is just null holds nothing to lose, so it becomes {} instead of being
    // refused.
    if (doc.is_null()) doc = json::object();
    if (!doc.is_object()) return std::unexpected(core::say("mcp_servers.top_not_object", "{file} 顶层不是 JSON 对象，为免覆盖未作修改", {label}));
    return member_of_kind(doc, "mcpServers", json::object());
}

// The argument fresh does double duty: it is the value to insert and, through its type, the kind
// an existing member must have. A member present as null is refused too, since null is a type of
// its own.
Fallible<json*> member_of_kind(json& object, const std::string& key, json fresh) {
    auto it = object.find(key);
    if (it == object.end()) {
        object[key] = std::move(fresh);
        return &object[key];
    }
    if (it->type() != fresh.type())
        return std::unexpected(
            core::say("mcp_servers.not_array", "{what} 不是数组，为免覆盖未作修改", {key}));
    return &*it;
}

std::vector<std::string> string_elements(const json& value) {
    std::vector<std::string> out;
    if (!value.is_array()) return out;
    for (const auto& e : value)
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

void erase_string(json& array, std::string_view name) {
    if (!array.is_array()) return;
    json kept = json::array();
    // Survivors are moved to a new array in their old order, and elements that are not strings
    // stay.
    for (auto& e : array)
        if (!(e.is_string() && e.get_ref<const std::string&>() == name)) kept.push_back(std::move(e));
    array = std::move(kept);
}

void put_stdio_members(json& entry, const StdioServer& stdio, bool always_args) {
    entry["command"] = stdio.command;
    // Leaving the key out suits a new entry. An entry being updated goes through
    // rewrite_stdio_members instead, because there an omitted key would keep its old value.
    if (always_args || !stdio.args.empty()) entry["args"] = stdio.args;
    if (!stdio.env.empty()) entry["env"] = stdio.env;
}

void rewrite_stdio_members(json& entry, const StdioServer& stdio) {
    entry["command"] = stdio.command;
    entry["args"] = stdio.args;
    if (stdio.env.empty()) entry.erase("env");
    else entry["env"] = stdio.env;
}

bool is_blank(std::string_view text) { return core::trim(text).empty(); }

Fallible<void> check_scoped_add(const std::string& name, const ServerSpec& spec) {
    if (is_blank(name)) return std::unexpected(core::say("mcp_servers.name_empty", "服务器名称不能为空"));
    if (const auto* remote = std::get_if<RemoteServer>(&spec); remote && is_blank(remote->url))
        return std::unexpected(core::say("mcp_servers.remote_needs_url", "远程 MCP 服务器必须填写 URL"));
    return {};
}

void put_row(std::vector<ServerRow>& rows, ServerRow row) {
    // The new row goes to the end, not into the old one's place, so a caller that needs an order
    // sorts afterwards.
    std::erase_if(rows, [&](const ServerRow& r) { return r.name == row.name; });
    rows.push_back(std::move(row));
}

void sort_by_name(std::vector<ServerRow>& rows) {
    std::stable_sort(rows.begin(), rows.end(), [](const ServerRow& a, const ServerRow& b) { return a.name < b.name; });
}

std::vector<ServerRow> merged_rows(const json& user_doc, const std::optional<json>& project_doc, RowOfEntry row_of) {
    std::vector<ServerRow> rows;
    auto add_rows = [&](const json& doc, const char* scope) {
        if (!doc.is_object()) return;
        auto servers = doc.find("mcpServers");
        if (servers == doc.end() || !servers->is_object()) return;
        for (const auto& [name, entry] : servers->items()) put_row(rows, row_of(name, entry, scope));
    };
    // User rows must go in first, as put_row lets the later row win: user a and b with project a
    // leave b, then the project's a, which the sort turns into a, b.
    add_rows(user_doc, "user");
    if (project_doc) add_rows(*project_doc, "project");
    sort_by_name(rows);
    return rows;
}

Fallible<json> read_local_for_edit(const std::filesystem::path& path, std::string_view label) {
    auto text = TRY(workspace::read_local_text(path, label));
    if (!text || is_blank(*text)) return json::object();
    try {
        return core::parse_json_or_throw(*text);
    } catch (const json::exception& e) {
        return std::unexpected(core::say("workspace.unparsed", "解析 {file} 失败: {reason}", {label, e.what()}));
    }
}

json read_local_or_empty(const std::filesystem::path& path) {
    auto text = core::read_file(path);
    if (!text) return json::object();
    auto doc = core::parse_json(*text);
    return doc.is_discarded() ? json::object() : doc;
}

// An unparsable file also answers false, so false does not prove the file is free to rewrite;
// add_bridge_entry reads it again through the strict read_local_for_edit.
bool file_has_server(const std::filesystem::path& path, const std::string& name) {
    const auto doc = read_local_or_empty(path);
    if (!doc.is_object()) return false;
    auto servers = doc.find("mcpServers");
    return servers != doc.end() && servers->is_object() && servers->contains(name);
}

Fallible<void> write_bridge_file(const std::filesystem::path& path, const json& doc, std::string_view label) {
    auto text = TRY(workspace::pretty_json(doc, label));
    return workspace::write_local_text(path, text + "\n", label, core::NewFileMode::OwnerOnly);
}

Fallible<void> add_bridge_entry(const std::filesystem::path& path, std::string_view label,
                                const std::filesystem::path& bridge, const std::string& token, const std::string& name,
                                const std::filesystem::path& endpoint_file) {
    const StringMap env{{"TARNLEX_TOKEN", token}, {"TARNLEX_RPC_ENDPOINT", endpoint_file.string()}};
    auto doc = TRY(read_local_for_edit(path, label));
    json* servers = TRY(prepared_servers(doc, label));
    // Only the document in memory has been touched so far, so a refusal leaves the file as it was.
    if (servers->contains(name)) return std::unexpected(core::say("mcp_servers.scope_taken", "同作用域内已存在名为 {name} 的 MCP 服务器", {name}));
    (*servers)[name] = json{{"command", bridge.string()}, {"env", env}};
    return write_bridge_file(path, doc, label);
}


}  // namespace tarnlex::mcp_servers
