/*
 * Lists and edits the mcpServers object of a parsed settings document. The functions that take a
 * json work purely in memory; the workspace functions wrap them, with edit_settings doing read,
 * edit and write in that order for each change. Adding and updating check the name and spec before
 * the file is read. Listing is all or nothing over the entries, while the edits look only at the
 * entries they name and so still work beside an unreadable one.
 */
#include "mcp_servers/gemini_cli/servers.h"

#include "core/say.h"
#include "workspace/config_files.h"

namespace tarnlex::mcp_servers::gemini_cli {
namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// An entry as Gemini CLI's typed reader takes it; any other member is carried along.
bool readable_entry(const json& entry) {
    if (!has_typed_stdio_members(entry)) return false;
    // A null mark is refused too. list relies on this test, since value("disabled", false) throws
    // when the member is not a boolean.
    if (auto d = entry.find("disabled"); d != entry.end() && !d->is_boolean()) return false;
    return true;
}

// An update keeps a true disabled mark of the entry it replaces.
json entry_with_mark(const ServerSpec& spec, bool always_env, bool disabled) {
    // update passes true for always_env, whereas add calls entry_of directly with false. The mark
    // is written only when true.
    json entry = entry_of(spec, always_env);
    if (disabled) entry["disabled"] = true;
    return entry;
}

// The existing mcpServers object, or the message of update and remove.
Fallible<json*> existing_servers(json& doc) {
    // The contains test must come before operator[], which would insert a null member for a
    // missing key.
    if (!doc.is_object() || !doc.contains("mcpServers") || !doc["mcpServers"].is_object())
        return fail(core::say("mcp_servers.no_mcp_servers", "未找到 mcpServers 配置"));
    return &doc["mcpServers"];
}

template <class Edit>
Fallible<void> edit_settings(ssh::SshConnectionPool& pool, std::string_view workspace_id, Edit&& edit) {
    // The edit changes this local copy, so a failed edit reaches TRY before the write and nothing
    // is saved.
    auto doc = TRY(workspace::read_gemini_settings(pool, workspace_id));
    TRY(edit(doc));
    return workspace::write_gemini_settings(pool, workspace_id, doc);
}

}  // namespace

std::vector<ServerRow> list(const json& doc) {
    std::vector<ServerRow> rows;
    // A document or member of the wrong kind gives an empty list rather than an error.
    if (!doc.is_object()) return rows;
    auto servers = doc.find("mcpServers");
    if (servers == doc.end() || !servers->is_object()) return rows;
    for (const auto& [name, entry] : servers->items()) {
        // One unreadable entry empties the whole list, including rows already built: with a valid
        // "a" and a "b" whose disabled is "yes", the result has no rows.
        if (!readable_entry(entry)) return {};
        auto& row = rows.emplace_back(row_of_entry(name, entry, "user"));
        row.disabled = entry.value("disabled", false);
    }
    return rows;  // the object keeps its names in byte order
}

Fallible<void> add(json& doc, const std::string& name, const ServerSpec& spec) {
    // A null document is accepted, because operator[] below turns it into an object.
    if (!doc.is_object() && !doc.is_null()) return fail(core::say("mcp_servers.top_not_object", "{file} 顶层不是 JSON 对象，为免覆盖未作修改", {"settings.json"}));
    auto& servers = doc["mcpServers"];  // a missing or null member becomes an object below
    if (!servers.is_object() && !servers.is_null()) return fail(core::say("mcp_servers.not_object", "{what} 不是 JSON 对象，为免覆盖未作修改", {"mcpServers"}));
    // Any value under the name blocks it, whatever its kind.
    if (servers.is_object() && servers.contains(name)) return fail(core::say("mcp_servers.exists", "Server \"{name}\" 已存在", {name}));
    servers[name] = entry_of(spec, false);
    return {};
}

Fallible<void> update(json& doc, const std::string& original_name, const std::string& name, const ServerSpec& spec) {
    // The checks all precede the erase, so a refused update changes nothing.
    json* servers = TRY(existing_servers(doc));
    if (!servers->contains(original_name)) return fail(core::say("mcp_servers.missing", "Server \"{name}\" 不存在", {original_name}));
    if (name != original_name && servers->contains(name)) return fail(core::say("mcp_servers.exists", "Server \"{name}\" 已存在", {name}));
    const auto& old = (*servers)[original_name];
    // Fetching the mark as json avoids a conversion that could throw, and the comparison accepts
    // only a boolean true, not 1 or "true". value itself throws on a non-object, hence the
    // is_object test.
    const bool was_disabled = old.is_object() && old.value("disabled", json()) == json(true);
    // old refers into the object and dangles from here on, which is why the mark was copied out
    // first. Erasing before inserting also lets a rename drop the old name.
    servers->erase(original_name);
    (*servers)[name] = entry_with_mark(spec, true, was_disabled);
    return {};
}

Fallible<void> remove(json& doc, const std::string& name) {
    json* servers = TRY(existing_servers(doc));
    // erase by key returns the number removed, so 0 means there was no such entry.
    if (servers->erase(name) == 0) return fail(core::say("mcp_servers.missing", "Server \"{name}\" 不存在", {name}));
    return {};
}

Fallible<void> toggle(json& doc, const std::string& name, bool disabled) {
    auto servers = existing_servers(doc);
    // A missing mcpServers is reported as a missing server here; the message from existing_servers
    // is dropped. The test of servers must come first, since dereferencing a failed result is not
    // allowed.
    if (!servers || !(*servers)->contains(name)) return fail(core::say("mcp_servers.missing", "Server \"{name}\" 不存在", {name}));
    auto& entry = (**servers)[name];
    if (disabled) {
        // A null entry passes and becomes {"disabled": true}. Enabling has no such test: an entry
        // that is not an object carries no mark, so it is left alone and the call succeeds.
        if (!entry.is_object() && !entry.is_null()) return fail(core::say("mcp_servers.not_toggleable", "Server \"{name}\" 的配置不是 JSON 对象，无法禁用", {name}));
        entry["disabled"] = true;
    } else if (entry.is_object()) {
        entry.erase("disabled");  // enabling never writes false
    }
    return {};
}

Fallible<std::vector<ServerRow>> list_servers(ssh::SshConnectionPool& pool, std::string_view workspace_id) {
    // Only a failed read gives an error; unreadable entries show up as an empty list.
    return list(TRY(workspace::read_gemini_settings(pool, workspace_id)));
}

Fallible<void> add_server(ssh::SshConnectionPool& pool, std::string_view workspace_id, const std::string& name,
                          const ServerSpec& spec) {
    // Refuses a bad name or spec before the settings are read.
    TRY(check_add(name, spec));
    return edit_settings(pool, workspace_id, [&](json& doc) { return add(doc, name, spec); });
}

Fallible<void> update_server(ssh::SshConnectionPool& pool, std::string_view workspace_id,
                             const std::string& original_name, const std::string& name, const ServerSpec& spec) {
    // Covers the new name and the spec; whether original_name exists is known only after the read.
    TRY(check_update(name, spec));
    return edit_settings(pool, workspace_id, [&](json& doc) { return update(doc, original_name, name, spec); });
}

Fallible<void> remove_server(ssh::SshConnectionPool& pool, std::string_view workspace_id, const std::string& name) {
    return edit_settings(pool, workspace_id, [&](json& doc) { return remove(doc, name); });
}

Fallible<void> toggle_server(ssh::SshConnectionPool& pool, std::string_view workspace_id, const std::string& name,
                             bool disabled) {
    return edit_settings(pool, workspace_id, [&](json& doc) { return toggle(doc, name, disabled); });
}

}  // namespace tarnlex::mcp_servers::gemini_cli
