/*
 * Lists and edits the MCP servers in a parsed `.claude.json`, and wraps each edit in a read and
 * write of the workspace's file. The workspace functions pass a document function as a lambda to
 * edit_document, after an argument check where there is one. Adding creates the levels it needs on
 * the way to mcpServers, while updating, removing and toggling fail when their server cannot be
 * reached. Whether a server is enabled is kept apart from its entry, in a list of names per
 * project, so listing and renaming have to consult both places.
 */
#include "mcp_servers/claude_code/servers.h"

#include <algorithm>
#include <fmt/format.h>

#include "core/say.h"
#include "core/text.h"
#include "workspace/config_files.h"

namespace tarnlex::mcp_servers::claude_code {
namespace {

constexpr std::string_view kComputerUse = "computer-use";

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// Called before a value is indexed by name, because operator[] with a string key throws on an
// array or a scalar. Null is refused too, although operator[] would turn it into an object.
Fallible<void> must_be_object(const json& value, std::string_view what) {
    if (!value.is_object()) return fail(core::say("mcp_servers.not_object", "{what} 不是 JSON 对象，为免覆盖未作修改", {what}));
    return {};
}

// The entries of one mcpServers object; one unreadable entry empties the whole scope.
std::vector<std::pair<std::string, const json*>> read_server_entries(const json* servers) {
    // The pointers lead into the caller's document, which must outlive the result and stay
    // unchanged while it is in use.
    std::vector<std::pair<std::string, const json*>> out;
    if (!servers || !servers->is_object()) return out;
    for (const auto& [name, entry] : servers->items()) {
        if (!has_typed_stdio_members(entry)) return {};
        out.emplace_back(name, &entry);
    }
    return out;
}

ServerRow server_info(const std::string& name, const json& entry, std::string scope,
                      const std::vector<std::string>& disabled) {
    ServerRow row = row_of_entry(name, entry, std::move(scope));
    // The project's list has the last word: this replaces any flag the row already carries.
    row.disabled = std::find(disabled.begin(), disabled.end(), name) != disabled.end();
    return row;
}

// Gives null for a missing key and for a non-object, so lookups can be chained without exceptions,
// as disabled_servers does. The result points into the object passed in.
const json* member(const json& object, const std::string& key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The mcpServers object an update or remove works in, with the messages of each missing step.
Fallible<json*> target_servers(json& doc, const std::string& scope, const OptPath& project_path) {
    // Creates nothing, unlike add: the pointer stays null until an existing mcpServers member is
    // found, and the final check covers a missing one and one of the wrong type alike.
    json* servers = nullptr;
    if (is_project_scope(scope)) {
        if (!project_path) return fail(core::say("mcp_servers.claude_project_needed", "项目级 Server 需要提供项目路径"));
        if (!doc.contains("projects")) return fail(core::say("mcp_servers.no_projects", "未找到 projects 配置"));
        auto key = find_project_key(doc, *project_path);
        if (!key) return fail(core::say("mcp_servers.no_project", "未找到项目 \"{path}\"", {*project_path}));
        auto& project = doc["projects"][*key];
        if (project.is_object() && project.contains("mcpServers")) servers = &project["mcpServers"];
    } else if (doc.contains("mcpServers")) {
        servers = &doc["mcpServers"];
    }
    if (!servers || !servers->is_object()) return fail(core::say("mcp_servers.no_mcp_servers", "未找到 mcpServers 配置"));
    return servers;
}

// Adds or removes one name in projects[project_key(path)].disabledMcpServers.
Fallible<void> set_disabled(json& doc, const std::string& project_path, const std::string& name, bool disabled) {
    // Writes under the "/" form of the path, the same key disabled_servers reads. A project
    // without an entry gets one, so a user server can be disabled in a project the document does
    // not list yet.
    const auto key = project_key(project_path);
    if (!doc.contains("projects")) doc["projects"] = json::object();
    TRY(must_be_object(doc["projects"], "projects"));
    auto& projects = doc["projects"];
    if (!projects.contains(key)) projects[key] = json::object();
    TRY(must_be_object(projects[key], fmt::format("projects[\"{}\"]", key)));
    auto& project = projects[key];
    // Edited as a copy and stored at the end, so a list of the wrong type is left as it was.
    json list = json::array();
    if (project.contains("disabledMcpServers")) {
        list = project["disabledMcpServers"];
        if (!list.is_array()) return fail(core::say("mcp_servers.disabled_not_array", "disabledMcpServers 不是 JSON 数组，为免覆盖未作修改"));
    }
    // Disabling adds the name once at most, while enabling drops every copy of it: enabling "a" in
    // ["a","b","a"] leaves ["b"].
    if (disabled) {
        if (std::find(list.begin(), list.end(), json(name)) == list.end()) list.push_back(name);
    } else {
        json kept = json::array();
        for (auto& x : list)
            if (x != json(name)) kept.push_back(std::move(x));
        list = std::move(kept);
    }
    project["disabledMcpServers"] = std::move(list);
    return {};
}

// The list holds names, so without this step a disabled server would come back enabled after a
// rename. Does nothing without a project path, for an unchanged name, or when the old name is not
// in that project's list.
Fallible<void> carry_disabled_on_rename(json& doc, const OptPath& project_path, const std::string& old_name,
                                        const std::string& new_name) {
    if (!project_path || old_name == new_name || core::trim(*project_path).empty()) return {};
    auto disabled = disabled_servers(doc, *project_path);
    if (std::find(disabled.begin(), disabled.end(), old_name) == disabled.end()) return {};
    TRY(set_disabled(doc, *project_path, old_name, false));
    return set_disabled(doc, *project_path, new_name, true);
}

// Reads `.claude.json`, applies the edit, writes it back; nothing is written when either fails.
template <class Edit>
Fallible<void> edit_document(ssh::SshConnectionPool& pool, std::string_view workspace_id, Edit&& edit) {
    auto doc = TRY(workspace::read_claude_json(pool, workspace_id));
    // The document functions index the root by name, so it has to be an object before any of them
    // runs.
    if (!doc.is_object()) return fail(core::say("mcp_servers.top_not_object", "{file} 顶层不是 JSON 对象，为免覆盖未作修改", {".claude.json"}));
    // An edit can fail after it has already changed doc, as update can while carrying the disabled
    // mark. Returning here drops the changed copy and leaves the file as it was.
    TRY(edit(doc));
    return workspace::write_claude_json(pool, workspace_id, doc);
}

}  // namespace

// For example, C:\work\app becomes C:/work/app; a path without backslashes is its own key.
std::string project_key(const std::string& project_path) {
    std::string key = project_path;
    std::replace(key.begin(), key.end(), '\\', '/');
    return key;
}

std::optional<std::string> find_project_key(const json& doc, const std::string& project_path) {
    const json* projects = member(doc, "projects");
    if (!projects || !projects->is_object()) return std::nullopt;
    // The "/" form is tried first and wins when both spellings exist.
    for (const auto& key : {project_key(project_path), project_path})
        if (projects->contains(key)) return key;
    return std::nullopt;
}

std::vector<std::string> disabled_servers(const json& doc, const std::string& project_path) {
    std::vector<std::string> out;
    const json* projects = member(doc, "projects");
    const json* project = projects ? member(*projects, project_key(project_path)) : nullptr;
    const json* list = project ? member(*project, "disabledMcpServers") : nullptr;
    if (!list || !list->is_array()) return out;
    // Elements that are not strings are skipped, so one odd value does not hide the other names.
    for (const auto& x : *list)
        if (x.is_string()) out.push_back(x.get<std::string>());
    return out;
}

std::vector<ServerRow> list(const json& doc, const OptPath& project_path) {
    // Without a project there is no list to consult, so the user rows all show as enabled and no
    // project rows are added.
    const auto disabled = project_path ? disabled_servers(doc, *project_path) : std::vector<std::string>();
    std::vector<ServerRow> rows;
    for (const auto& [name, entry] : read_server_entries(member(doc, "mcpServers")))
        rows.push_back(server_info(name, *entry, "user", disabled));
    if (project_path)
        if (auto key = find_project_key(doc, *project_path)) {
            // doc is const here, and operator[] on a const object requires the key to exist;
            // find_project_key has just confirmed it.
            const json* servers = member(doc["projects"][*key], "mcpServers");
            for (const auto& [name, entry] : read_server_entries(servers))
                rows.push_back(server_info(name, *entry, "project", disabled));
        }
    // A name found in both scopes gives two rows, and the stable sort keeps the user row ahead of
    // the project row.
    std::stable_sort(rows.begin(), rows.end(), [](const ServerRow& a, const ServerRow& b) { return a.name < b.name; });
    return rows;
}

// Success guarantees that a path is present and not blank; toggle_server relies on this when it
// dereferences the optional.
Fallible<void> check_toggle(const std::string& name, const OptPath& project_path) {
    if (!project_path || core::trim(*project_path).empty())
        return fail(core::say("mcp_servers.claude_needs_project", "Claude Code 的禁用是按项目生效的，请在某个项目的会话里操作"));
    if (name == kComputerUse)
        return fail(core::say("mcp_servers.claude_builtin", "\"{name}\" 是 Claude Code 内置的服务器，开关走 enabledMcpServers（反向语义），本应用不代管", {name}));
    return {};
}

Fallible<void> add(json& doc, const std::string& name, const ServerSpec& spec, const std::string& scope,
                   const OptPath& project_path) {
    json* servers = nullptr;
    if (is_project_scope(scope)) {
        if (!project_path) return fail(core::say("mcp_servers.claude_project_needed", "项目级 Server 需要提供项目路径"));
        const auto key = project_key(*project_path);
        if (!doc.contains("projects")) doc["projects"] = json::object();
        TRY(must_be_object(doc["projects"], "projects"));
        auto& projects = doc["projects"];
        // A new project starts with its mcpServers object; the test two lines down serves a
        // project that exists but has none.
        if (!projects.contains(key)) projects[key] = json{{"mcpServers", json::object()}};
        TRY(must_be_object(projects[key], fmt::format("projects[\"{}\"]", key)));
        if (!projects[key].contains("mcpServers")) projects[key]["mcpServers"] = json::object();
        servers = &projects[key]["mcpServers"];
    } else {
        if (!doc.contains("mcpServers")) doc["mcpServers"] = json::object();
        servers = &doc["mcpServers"];
    }
    // An existing mcpServers that is not an object, null included, is refused here rather than
    // overwritten by the new entry.
    TRY(must_be_object(*servers, "mcpServers"));
    if (servers->contains(name)) return fail(core::say("mcp_servers.exists", "Server \"{name}\" 已存在", {name}));
    (*servers)[name] = entry_of(spec, false);
    return {};
}

Fallible<void> update(json& doc, const std::string& original_name, const std::string& name, const ServerSpec& spec,
                      const std::string& scope, const OptPath& project_path) {
    json* servers = TRY(target_servers(doc, scope, project_path));
    if (!servers->contains(original_name)) return fail(core::say("mcp_servers.missing", "Server \"{name}\" 不存在", {original_name}));
    // Tested before anything is erased, so a rename cannot replace another server. Keeping the
    // same name is not a clash.
    if (name != original_name && servers->contains(name)) return fail(core::say("mcp_servers.exists", "Server \"{name}\" 已存在", {name}));
    // The erase must come before the assignment: with an unchanged name, the other order would
    // delete the entry just written.
    servers->erase(original_name);
    (*servers)[name] = entry_of(spec, true);
    return carry_disabled_on_rename(doc, project_path, original_name, name);
}

Fallible<void> remove(json& doc, const std::string& name, const std::string& scope, const OptPath& project_path) {
    json* servers = TRY(target_servers(doc, scope, project_path));
    // erase returns the number of members removed, so 0 means the name was not there.
    if (servers->erase(name) == 0) return fail(core::say("mcp_servers.missing", "Server \"{name}\" 不存在", {name}));
    return {};
}

// The scope says where the server must exist, but the state goes to the project's list for user
// servers as well.
Fallible<void> toggle(json& doc, const std::string& name, bool disabled, const std::string& scope,
                      const std::string& project_path) {
    json* servers = nullptr;
    if (is_project_scope(scope)) {
        if (!doc.contains("projects")) return fail(core::say("mcp_servers.no_projects", "未找到 projects 配置"));
        auto key = find_project_key(doc, project_path);
        if (!key) return fail(core::say("mcp_servers.no_project", "未找到项目 \"{path}\"", {project_path}));
        auto& project = doc["projects"][*key];
        if (project.is_object() && project.contains("mcpServers")) servers = &project["mcpServers"];
    } else if (doc.contains("mcpServers")) {
        servers = &doc["mcpServers"];
    }
    // Once the name is known to exist, indexing with it below finds the entry instead of inserting
    // a null one.
    if (!servers || !servers->is_object() || !servers->contains(name))
        return fail(core::say("mcp_servers.missing", "Server \"{name}\" 不存在", {name}));
    // The state lives in disabledMcpServers; an entry's own mark would contradict it.
    if (auto& entry = (*servers)[name]; entry.is_object()) entry.erase("disabled");
    return set_disabled(doc, project_path, name, disabled);
}

Fallible<std::vector<ServerRow>> list_servers(ssh::SshConnectionPool& pool, std::string_view workspace_id,
                                              const OptPath& project_path) {
    auto doc = TRY(workspace::read_claude_json(pool, workspace_id));
    // Passes a failed read on to the caller, so an empty list means the document gave no rows.
    return list(doc, project_path);
}

Fallible<void> add_server(ssh::SshConnectionPool& pool, std::string_view workspace_id, const std::string& name,
                          const ServerSpec& spec, const std::string& scope, const OptPath& project_path) {
    // Checked first, so a rejected name or spec costs no file access, which may be remote.
    TRY(check_add(name, spec));
    return edit_document(pool, workspace_id, [&](json& doc) { return add(doc, name, spec, scope, project_path); });
}

Fallible<void> update_server(ssh::SshConnectionPool& pool, std::string_view workspace_id,
                             const std::string& original_name, const std::string& name, const ServerSpec& spec,
                             const std::string& scope, const OptPath& project_path) {
    TRY(check_update(name, spec));
    return edit_document(pool, workspace_id,
                         [&](json& doc) { return update(doc, original_name, name, spec, scope, project_path); });
}

Fallible<void> remove_server(ssh::SshConnectionPool& pool, std::string_view workspace_id, const std::string& name,
                             const std::string& scope, const OptPath& project_path) {
    // Needs no check of its own: an unknown name fails inside remove, and the file is then not
    // written.
    return edit_document(pool, workspace_id, [&](json& doc) { return remove(doc, name, scope, project_path); });
}

Fallible<void> toggle_server(ssh::SshConnectionPool& pool, std::string_view workspace_id, const std::string& name,
                             bool disabled, const std::string& scope, const OptPath& project_path) {
    TRY(check_toggle(name, project_path));
    return edit_document(pool, workspace_id,
                         [&](json& doc) { return toggle(doc, name, disabled, scope, *project_path); });
}

}  // namespace tarnlex::mcp_servers::claude_code
