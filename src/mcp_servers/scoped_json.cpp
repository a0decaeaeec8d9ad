/*
 * Lists and edits the servers under "mcpServers" for any dialect, reaching files only through the
 * dialect's function pointers. A workspace command first settles on a target, the project's file
 * or the user's, then edit_scope_file reads that file, applies one of the in-memory document edits
 * and writes the result. The document edits know nothing of files or scopes. Listing takes the
 * separate, forgiving read and merges both files.
 */
#include "mcp_servers/scoped_json.h"

#include "core/say.h"
#include "mcp_servers/json_edit.h"

namespace tarnlex::mcp_servers::scoped_json {
namespace {

// Looks only for the key, so an entry that is not an object still counts as held here. An
// unreadable file, which the listing read gives as {}, holds nothing.
bool has_server_named(const json& doc, const std::string& name) {
    if (!doc.is_object()) return false;
    auto servers = doc.find("mcpServers");
    return servers != doc.end() && servers->is_object() && servers->contains(name);
}

template <class Edit>
Fallible<void> edit_scope_file(ssh::SshConnectionPool& pool, std::string_view workspace_id, const ScopedJsonDialect& dialect,
                               const Project& project, Edit&& edit) {
    auto doc = TRY(dialect.read_for_edit(pool, workspace_id, project));
    // The edit changes doc in place, and an error from it returns before the write, so a refused
    // edit leaves the file as it was.
    TRY(edit(doc));
    return dialect.write(pool, workspace_id, project, doc);
}

}  // namespace

Fallible<void> add(json& doc, const ScopedJsonDialect& dialect, const std::string& name, const ServerSpec& spec) {
    // servers points into doc, so changes made through it are what the caller later writes.
    json* servers = TRY(prepared_servers(doc, dialect.label));
    if (servers->contains(name)) return std::unexpected(core::say("mcp_servers.scope_taken", "同作用域内已存在名为 {name} 的 MCP 服务器", {name}));
    (*servers)[name] = dialect.new_entry(spec);
    return {};
}

// Members the spec does not manage survive because the old entry is the starting point for the
// rewrite. An original name that is not found, or whose value is not an object, starts from {}
// instead, so the update still stores an entry.
Fallible<void> update(json& doc, const ScopedJsonDialect& dialect, const std::string& original_name,
                      const std::string& name, const ServerSpec& spec) {
    json* servers = TRY(prepared_servers(doc, dialect.label));
    json entry = json::object();
    if (auto old = servers->find(original_name); old != servers->end()) {
        // Copied before the erase, which destroys the element that old points to. Erasing the old
        // key means a rename from "a" to "b" leaves no "a" behind.
        if (old->is_object()) entry = *old;
        servers->erase(old);
    }
    dialect.rewrite_entry(entry, spec);
    (*servers)[name] = std::move(entry);
    return {};
}

Fallible<void> remove(json& doc, const ScopedJsonDialect& dialect, const std::string& name) {
    json* servers = TRY(prepared_servers(doc, dialect.label));
    // Erasing an absent key does nothing, so removing an unknown name succeeds.
    servers->erase(name);
    return {};
}

Fallible<void> toggle(json& doc, const ScopedJsonDialect& dialect, const std::string& name, bool disabled) {
    json* servers = TRY(prepared_servers(doc, dialect.label));
    auto entry = servers->find(name);
    if (entry == servers->end()) return std::unexpected(core::say("mcp_servers.not_found", "未找到 MCP 服务器 {name}", {name}));
    // mark_disabled sets or clears a mark inside the entry, so the entry has to be an object
    // before it is handed over.
    if (!entry->is_object()) return std::unexpected(core::say("mcp_servers.entry_not_object", "服务器条目不是对象"));
    dialect.mark_disabled(*entry, disabled);
    return {};
}

// The path comes back exactly as given; blankness is only tested, nothing is trimmed.
Project usable_project(const Project& project) {
    if (project && !is_blank(*project)) return project;
    return std::nullopt;
}

Fallible<Project> project_for_scope(std::string_view scope, const Project& project) {
    // A path passed along with another scope is dropped here, so the add goes to the user file.
    if (!is_project_scope(scope)) return Project();
    if (!usable_project(project)) return std::unexpected(core::say("mcp_servers.project_needed", "项目级 MCP 需要提供项目路径"));
    return project;
}

// Without a usable path no file is read. A name found in neither file also resolves to the user
// file, where toggle then reports it as not found. When both files hold the name the project wins,
// matching the row that the list shows.
Project project_holding(ssh::SshConnectionPool& pool, std::string_view workspace_id, const ScopedJsonDialect& dialect,
                        const std::string& name, const Project& project) {
    const auto target = usable_project(project);
    if (target && has_server_named(dialect.read_for_listing(pool, workspace_id, target), name)) return target;
    return std::nullopt;
}

std::vector<ServerRow> list_servers(ssh::SshConnectionPool& pool, std::string_view workspace_id,
                                    const ScopedJsonDialect& dialect, const Project& project) {
    // Stays empty when there is no usable project, and the merge then gets the user document
    // alone.
    std::optional<json> project_doc;
    if (const auto target = usable_project(project)) project_doc = dialect.read_for_listing(pool, workspace_id, target);
    return merged_rows(dialect.read_for_listing(pool, workspace_id, std::nullopt), project_doc, dialect.row_of);
}

Fallible<void> add_server(ssh::SshConnectionPool& pool, std::string_view workspace_id, const ScopedJsonDialect& dialect,
                          const std::string& name, const ServerSpec& spec, std::string_view scope, const Project& project) {
    // Both the spec check and the scope check come before edit_scope_file, so a bad request ends
    // without any file being read.
    TRY(check_scoped_add(name, spec));
    const auto target = TRY(project_for_scope(scope, project));
    return edit_scope_file(pool, workspace_id, dialect, target, [&](json& doc) { return add(doc, dialect, name, spec); });
}

Fallible<void> update_server(ssh::SshConnectionPool& pool, std::string_view workspace_id, const ScopedJsonDialect& dialect,
                             const std::string& original_name, const std::string& name, const ServerSpec& spec,
                             const Project& project) {
    // Searched by the original name, since the file still holds the server under it; the new name
    // is first stored by the edit.
    const auto target = project_holding(pool, workspace_id, dialect, original_name, project);
    return edit_scope_file(pool, workspace_id, dialect, target,
                           [&](json& doc) { return update(doc, dialect, original_name, name, spec); });
}

Fallible<void> remove_server(ssh::SshConnectionPool& pool, std::string_view workspace_id, const ScopedJsonDialect& dialect,
                             const std::string& name, const Project& project) {
    // With the name in both files, only the project's entry goes, and the user's row of that name
    // then shows in the list.
    const auto target = project_holding(pool, workspace_id, dialect, name, project);
    return edit_scope_file(pool, workspace_id, dialect, target, [&](json& doc) { return remove(doc, dialect, name); });
}

Fallible<void> toggle_server(ssh::SshConnectionPool& pool, std::string_view workspace_id, const ScopedJsonDialect& dialect,
                             const std::string& name, bool disabled, const Project& project) {
    // The mark is set in one file only, so a user entry hidden behind a project entry of the same
    // name keeps its own state.
    const auto target = project_holding(pool, workspace_id, dialect, name, project);
    return edit_scope_file(pool, workspace_id, dialect, target,
                           [&](json& doc) { return toggle(doc, dialect, name, disabled); });
}

}  // namespace tarnlex::mcp_servers::scoped_json
