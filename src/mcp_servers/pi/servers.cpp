/*
 * Keeps Pi's servers as elements of a "servers" array, each carrying its own name, so uniqueness
 * has to be checked by hand. The lower layer edits a JSON document in memory (add, update, remove,
 * toggle); the upper one wraps those edits in edit_pi_file, which reads the workspace's file,
 * applies one edit and writes it back. Adding, updating, toggling and an import that added
 * something then write the bridge script again, while removing does not. Elements that cannot be
 * read as a row are missing from listings but stay in the file.
 */
#include "mcp_servers/pi/servers.h"

#include <algorithm>
#include <fmt/format.h>

#include "core/json_utils.h"
#include "core/record_type_of.h"
#include "core/say.h"
#include "core/text.h"
#include "mcp_servers/pi/bridge.h"
#include "mcp_servers/json_edit.h"
#include "workspace/remote_path.h"
#include "workspace/tool_paths.h"
#include "workspace/workspace_fs.h"

namespace fs = std::filesystem;

namespace tarnlex::mcp_servers::pi {
namespace {

constexpr workspace::BuiltinExpr kRemotePiMcpConfig = workspace::remote_tool_path<core::kPiTool, "/pi-mcp-servers.json">();
constexpr std::string_view kPiMcpLabel = "pi-mcp-servers.json";

// Separates a missing member from a wrong one: missing gives true and leaves out at its default, a
// value of another type gives false. A type T other than string, bool or string list is read as a
// StringMap. For args, ["a", 1] is refused as a whole, not shortened to ["a"].
template <class T>
bool read_member(const json& element, const char* key, T& out) {
    auto it = element.find(key);
    if (it == element.end()) return true;
    if constexpr (std::is_same_v<T, std::string>) {
        if (!it->is_string()) return false;
        out = it->get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!it->is_boolean()) return false;
        out = it->get<bool>();
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        if (!it->is_array() || !std::ranges::all_of(*it, [](const json& v) { return v.is_string(); })) return false;
        out = it->get<std::vector<std::string>>();
    } else {
        if (!it->is_object() || !std::ranges::all_of(*it, [](const json& v) { return v.is_string(); })) return false;
        out = it->get<StringMap>();
    }
    return true;
}

// The pointer leads into the element, so it is valid only while that element is neither changed
// nor moved.
const std::string* name_of(const json& element) {
    if (!element.is_object()) return nullptr;
    auto it = element.find("name");
    return it != element.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Looks at the name alone, unlike find_server, which needs the whole element to be readable. For
// {"name": "x", "command": 5} the name x is taken, so add refuses a second x, yet update, remove
// and toggle do not find it.
bool name_taken(const json& servers, const std::string& name) {
    return std::ranges::any_of(servers, [&](const json& e) {
        const auto* n = name_of(e);
        return n && *n == name;
    });
}

// The readable element of that name, or end().
json::iterator find_server(json& servers, const std::string& name) {
    return std::find_if(servers.begin(), servers.end(), [&](const json& element) {
        auto row = row_of(element);
        return row && row->name == name;
    });
}

Fallible<json*> prepared_servers_array(json& doc) {
    if (doc.is_null()) doc = json::object();
    if (!doc.is_object()) return std::unexpected(core::say("mcp_servers.top_not_object", "{file} 顶层不是 JSON 对象，为免覆盖未作修改", {"pi-mcp-servers.json"}));
    // The pointer leads into doc, so the edits made through it are what edit_pi_file later writes.
    return member_of_kind(doc, "servers", json::array());
}

Fallible<workspace::FileAddress> config_address() {
    return workspace::FileAddress{TRY(config_path()), kRemotePiMcpConfig, std::string(kPiMcpLabel)};
}

// The document as it stands: missing or blank is {}; a parse failure names the file.
Fallible<json> read_document(ssh::SshConnectionPool& pool, std::string_view workspace_id,
                             const workspace::FileAddress& address) {
    const auto text = TRY(workspace::read_text(pool, workspace_id, address));
    if (!text || core::is_blank(*text)) return json::object();
    try {
        return core::parse_json_or_throw(*text);
    } catch (const json::parse_error& e) {
        // The message names the file where it really lies: the host's path expression for a remote
        // workspace, the local path otherwise.
        const auto shown = workspace::remote_host_id(workspace_id) ? address.remote.text() : address.local.string();
        return std::unexpected(core::say("mcp_servers.pi_unparsed", "Pi 的 MCP 配置格式有误，为避免覆盖已中止读取：{reason}（文件：{path}）", {e.what(), shown}));
    }
}

// Runs one read-change-write cycle. The edit gets the parsed document and may refuse; a failed
// read or a refused edit returns before write_json, so the file stays as it was. Nothing is
// cached, so the next call sees what this one wrote.
template <class Edit>
Fallible<void> edit_pi_file(ssh::SshConnectionPool& pool, std::string_view workspace_id, Edit&& edit) {
    const auto address = TRY(config_address());
    auto doc = TRY(read_document(pool, workspace_id, address));
    TRY(edit(doc));
    return workspace::write_json(pool, workspace_id, address, doc);
}

// Validates, then appends to the list as it stands now.
Fallible<void> append_server(ssh::SshConnectionPool& pool, std::string_view workspace_id, const ServerRow& row) {
    // Leaves the bridge script to the callers, so that import_servers can add many rows and write
    // the script once.
    TRY(validate_server(row));
    return edit_pi_file(pool, workspace_id, [&](json& doc) { return add(doc, row); });
}

// Compares ASCII ranges directly, so the outcome does not depend on the locale and the bytes of a
// multi-byte UTF-8 letter such as é are refused.
bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::optional<ServerRow> row_of(const json& element) {
    const auto* name = name_of(element);
    if (!name) return std::nullopt;
    ServerRow row;
    row.name = *name;
    // Set before the members are read, because read_member leaves it alone when serverType is
    // missing.
    row.server_type = "stdio";
    const bool typed = read_member(element, "command", row.command) && read_member(element, "args", row.args) &&
                       read_member(element, "env", row.env) && read_member(element, "disabled", row.disabled) &&
                       read_member(element, "serverType", row.server_type) && read_member(element, "url", row.url) &&
                       read_member(element, "headers", row.headers);
    // One member of the wrong type drops the whole row; a half-read row could otherwise be written
    // back by update with defaults in place of the user's values.
    if (!typed) return std::nullopt;
    return row;
}

std::vector<ServerRow> rows_of(const json& doc) {
    std::vector<ServerRow> rows;
    if (!doc.is_object()) return rows;
    auto servers = doc.find("servers");
    if (servers == doc.end() || !servers->is_array()) return rows;
    for (const auto& element : *servers)
        if (auto row = row_of(element)) rows.push_back(std::move(*row));
    return rows;
}

// Writes all eight members even when they are empty, so an update also clears old values. The keys
// must match those read in row_of, or a written server would not read back the same.
json element_of(const ServerRow& row) {
    return json{{"name", row.name},           {"command", row.command},   {"args", row.args},
                {"env", row.env},             {"disabled", row.disabled}, {"serverType", row.server_type},
                {"url", row.url},             {"headers", row.headers}};
}

Fallible<void> validate_server(const ServerRow& row) {
    if (core::is_blank(row.name)) return std::unexpected(core::say("mcp_servers.name_empty", "服务器名称不能为空"));
    if (!std::ranges::all_of(row.name, is_name_char))
        return std::unexpected(core::say("mcp_servers.pi_name_chars", "服务器名称只能包含字母、数字、连字符和下划线"));
    // For stdio the command is what counts, so the check ends here and a url left in the row is
    // not looked at.
    if (row.server_type == "stdio") {
        if (core::is_blank(row.command)) return std::unexpected(core::say("mcp_servers.pi_command_empty", "stdio 类型必须填写启动命令"));
        return {};
    }
    if (row.server_type != "http" && row.server_type != "sse")
        return std::unexpected(core::say("mcp_servers.pi_type_unknown", "不支持的服务器类型: {type}", {row.server_type}));
    const auto url = core::trim(row.url);
    if (url.empty()) return std::unexpected(core::say("mcp_servers.pi_url_empty", "http / sse 类型必须填写服务器地址"));
    if (!url.starts_with("http://") && !url.starts_with("https://"))
        return std::unexpected(core::say("mcp_servers.pi_url_scheme", "服务器地址需以 http:// 或 https:// 开头"));
    return {};
}

// Checks only that the name is free; the contents must have passed validate_server before, as
// append_server sees to.
Fallible<void> add(json& doc, const ServerRow& row) {
    json* servers = TRY(prepared_servers_array(doc));
    if (name_taken(*servers, row.name)) return std::unexpected(core::say("mcp_servers.pi_name_taken", "已存在同名服务器: {name}", {row.name}));
    servers->push_back(element_of(row));
    return {};
}

Fallible<void> update(json& doc, const std::string& original_name, const ServerRow& row) {
    json* servers = TRY(prepared_servers_array(doc));
    auto element = find_server(*servers, original_name);
    if (element == servers->end()) return std::unexpected(core::say("mcp_servers.pi_missing", "未找到服务器: {name}", {original_name}));
    // The test runs only on a rename: with an unchanged name the element would match itself and
    // the update would always be refused.
    if (row.name != original_name && name_taken(*servers, row.name))
        return std::unexpected(core::say("mcp_servers.pi_name_taken", "已存在同名服务器: {name}", {row.name}));
    ServerRow kept = row;
    // The state on file wins over the one in the row, so editing a server does not switch it on or
    // off; toggle does that. The optional surely holds a row, since find_server matched this
    // element through row_of.
    kept.disabled = row_of(*element)->disabled;
    const json managed = element_of(kept);
    // Members are set one by one instead of replacing the element, so keys unknown here survive:
    // an extra "note" in the user's element is still there after the update.
    for (const auto& [key, value] : managed.items()) (*element)[key] = value;
    return {};
}

Fallible<void> remove(json& doc, const std::string& name) {
    json* servers = TRY(prepared_servers_array(doc));
    auto element = find_server(*servers, name);
    if (element == servers->end()) return std::unexpected(core::say("mcp_servers.pi_missing", "未找到服务器: {name}", {name}));
    servers->erase(element);
    return {};
}

Fallible<void> toggle(json& doc, const std::string& name, bool disabled) {
    json* servers = TRY(prepared_servers_array(doc));
    auto element = find_server(*servers, name);
    if (element == servers->end()) return std::unexpected(core::say("mcp_servers.pi_missing", "未找到服务器: {name}", {name}));
    (*element)["disabled"] = disabled;
    return {};
}

Fallible<fs::path> config_path() { return TRY(workspace::pi_agent_dir()) / "pi-mcp-servers.json"; }

std::string config_path_text(std::string_view workspace_id) {
    if (workspace::remote_host_id(workspace_id)) return std::string(kRemotePiMcpConfig.text());
    auto path = config_path();
    // A home that cannot be found gives an empty text here, not an error.
    return path ? path->string() : std::string();
}

Fallible<std::vector<ServerRow>> read_servers(ssh::SshConnectionPool& pool, std::string_view workspace_id) {
    const auto address = TRY(config_address());
    return rows_of(TRY(read_document(pool, workspace_id, address)));
}

Fallible<void> add_server(ssh::SshConnectionPool& pool, std::string_view workspace_id, const ServerRow& row) {
    // The list is written before the script, so a refused row returns without touching the bridge.
    TRY(append_server(pool, workspace_id, row));
    return ensure_bridge_extension(pool, workspace_id);
}

Fallible<void> update_server(ssh::SshConnectionPool& pool, std::string_view workspace_id,
                             const std::string& original_name, const ServerRow& row) {
    // Checked before the file is read, so a bad row costs no access to the workspace; update
    // itself does not validate.
    TRY(validate_server(row));
    TRY(edit_pi_file(pool, workspace_id, [&](json& doc) { return update(doc, original_name, row); }));
    return ensure_bridge_extension(pool, workspace_id);
}

Fallible<void> remove_server(ssh::SshConnectionPool& pool, std::string_view workspace_id, const std::string& name) {
    return edit_pi_file(pool, workspace_id, [&](json& doc) { return remove(doc, name); });
}

Fallible<void> toggle_server(ssh::SshConnectionPool& pool, std::string_view workspace_id, const std::string& name,
                             bool disabled) {
    TRY(edit_pi_file(pool, workspace_id, [&](json& doc) { return toggle(doc, name, disabled); }));
    return ensure_bridge_extension(pool, workspace_id);
}

// The names given here become the keys of the record that to_json builds, so renaming one changes
// what readers of the result receive.
constexpr auto fields_of(const ImportResult*) {
    return std::tuple{core::field("imported", &ImportResult::imported), core::field("skipped", &ImportResult::skipped),
                      core::field("errors", &ImportResult::errors)};
}
nlohmann::ordered_json to_json(const ImportResult& result) { return core::record_json(result); }
core::RecordType record_type(const ImportResult*) { return core::record_type_of<ImportResult>("PiMcpImportResult"); }

// Sorts each row into one of three lists and goes on after a bad one. With a on file, the rows a,
// b, b give skipped a, imported b and an error for the second b. A file that cannot be read ends
// the import before the first add.
Fallible<ImportResult> import_servers(ssh::SshConnectionPool& pool, std::string_view workspace_id,
                                      const std::vector<ServerRow>& rows) {
    std::vector<std::string> existing;
    // Holds readable rows only and is not extended while importing. A name that sits on an
    // unreadable element is therefore not skipped but refused by add, and lands in errors.
    for (auto& row : TRY(read_servers(pool, workspace_id))) existing.push_back(std::move(row.name));
    ImportResult result;
    for (const auto& row : rows) {
        if (std::ranges::find(existing, row.name) != existing.end()) {
            result.skipped.push_back(row.name);
            continue;
        }
        // Each add reads the file again, so a name given twice is refused the second time.
        auto added = append_server(pool, workspace_id, row);
        if (added) result.imported.push_back(row.name);
        else result.errors.push_back(fmt::format("{}：{}", row.name, added.error()));
    }
    // Done once after the loop, and not at all when nothing was added.
    if (!result.imported.empty()) TRY(ensure_bridge_extension(pool, workspace_id));
    return result;
}

Fallible<void> ensure_bridge_extension(ssh::SshConnectionPool& pool, std::string_view workspace_id) {
    // The address pairs the local path with the host's expression for the same script, so one
    // write serves both kinds of workspace.
    const workspace::FileAddress address{TRY(pi_bridge_extension_path()), kRemotePiBridgeExtension,
                                         "tarnlex-mcp-bridge.ts"};
    return workspace::write_text(pool, workspace_id, address, pi_bridge_script());
}

}  // namespace tarnlex::mcp_servers::pi
