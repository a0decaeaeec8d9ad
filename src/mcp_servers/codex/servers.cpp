/*
 * Turns parsed config.toml tables into list rows and ServerSpec values back into tables, and edits
 * the mcp_servers table in place. Each workspace call that changes something goes through
 * edit_codex_config, which loads the document afresh, hands it to one document function and saves
 * it only if that function succeeded. add_server and update_server check the name and spec before
 * anything is read. No state is kept between calls, so the document functions work on any
 * toml::table without a pool.
 */
#include "mcp_servers/codex/servers.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include "codex_config/document.h"
#include "core/say.h"

namespace tarnlex::mcp_servers::codex {
namespace {

std::unexpected<std::string> codex_fail(std::string text) { return std::unexpected(std::move(text)); }

// A missing key and a value of another type both give an empty string: value_exact does no
// conversion, so command = 5 reads as no command.
std::string string_at(const toml::table& entry, std::string_view key) {
    return entry[key].value_exact<std::string>().value_or(std::string());
}

// Values that are not strings are skipped one by one, so env = { A = "1", B = 2 } gives only A. A
// missing or non-table member gives an empty map.
StringMap string_table_at(const toml::table& entry, std::string_view key) {
    StringMap out;
    if (const auto* table = entry[key].as_table())
        for (const auto& [k, v] : *table)
            if (const auto* text = v.as_string()) out.emplace(std::string(k.str()), text->get());
    return out;
}

toml::table string_table(const StringMap& map) {
    toml::table out;
    for (const auto& [k, v] : map) out.insert_or_assign(k, v);
    return out;
}

// Reading is lenient: a member of the wrong type falls back to its empty value, and in args only
// the offending element is dropped. The scope is left at the default of ServerRow.
ServerRow codex_row(const std::string& name, const toml::table& entry) {
    ServerRow row;
    row.name = name;
    row.command = string_at(entry, "command");
    if (const auto* args = entry["args"].as_array())
        for (const auto& item : *args)
            if (const auto* text = item.as_string()) row.args.push_back(text->get());
    row.env = string_table_at(entry, "env");
    // Only a boolean true disables; the string "true" reads as enabled. update applies the same
    // test.
    row.disabled = entry["disabled"].value_exact<bool>().value_or(false);
    const auto type = entry["type"].value_exact<std::string>();
    // A type that is present is kept as written. Without one the command decides: command = "npx"
    // gives "stdio", no command gives "http".
    row.server_type = type ? *type : (row.command.empty() ? "http" : "stdio");
    row.url = string_at(entry, "url");
    row.headers = string_table_at(entry, "headers");
    return row;
}

// The table is built from the spec alone, and empty args, env or headers are left out. It never
// carries a disabled mark, so update has to put that back itself.
toml::table codex_entry(const ServerSpec& spec) {
    toml::table entry;
    if (const auto* stdio = std::get_if<StdioServer>(&spec)) {
        entry.insert_or_assign("command", stdio->command);
        entry.insert_or_assign("type", "stdio");
        if (!stdio->args.empty()) {
            toml::array args;
            for (const auto& a : stdio->args) args.push_back(a);
            entry.insert_or_assign("args", std::move(args));
        }
        if (!stdio->env.empty()) entry.insert_or_assign("env", string_table(stdio->env));
    } else {
        const auto& remote = std::get<RemoteServer>(spec);
        entry.insert_or_assign("type", remote.server_type);
        entry.insert_or_assign("url", remote.url);
        if (!remote.headers.empty()) entry.insert_or_assign("headers", string_table(remote.headers));
    }
    return entry;
}

// The existing mcp_servers table, or the message of update, remove and toggle.
Fallible<toml::table*> existing_codex_servers(toml::table& doc) {
    // as_table gives null both for a missing member and for one of another kind, so both end in
    // the same message.
    auto* servers = doc["mcp_servers"].as_table();
    if (!servers) return codex_fail(core::say("mcp_servers.no_codex_servers", "未找到 mcp_servers 配置"));
    return servers;
}

template <class Edit>
Fallible<void> edit_codex_config(ssh::SshConnectionPool& pool, std::string_view workspace_id, Edit&& edit) {
    // The edit works on a copy in memory; when it fails, TRY returns before the write and the
    // half-edited copy is dropped.
    auto doc = TRY(codex_config::read_config_document(pool, workspace_id));
    TRY(edit(doc));
    return codex_config::write_config_document(pool, workspace_id, doc);
}

}  // namespace

std::vector<ServerRow> list(const toml::table& doc) {
    std::vector<ServerRow> rows;
    const auto* servers = doc["mcp_servers"].as_table();
    if (!servers) return rows;
    for (const auto& [name, value] : *servers)
        if (const auto* entry = value.as_table()) rows.push_back(codex_row(std::string(name.str()), *entry));
    return rows;  // the table keeps its names in byte order
}

Fallible<void> add(toml::table& doc, const std::string& name, const ServerSpec& spec) {
    // Only a missing member is created. One of another kind stays as it is and is refused below
    // rather than overwritten.
    if (!doc.contains("mcp_servers")) doc.insert("mcp_servers", toml::table{});
    auto* servers = doc["mcp_servers"].as_table();
    if (!servers) return codex_fail(core::say("mcp_servers.codex_servers_bad", "mcp_servers 格式错误"));
    // contains looks at the name alone, so even a value that is not a table blocks the name.
    if (servers->contains(name)) return codex_fail(core::say("mcp_servers.exists", "Server \"{name}\" 已存在", {name}));
    servers->insert(name, codex_entry(spec));
    return {};
}

Fallible<void> update(toml::table& doc, const std::string& original_name, const std::string& name,
                      const ServerSpec& spec) {
    // All checks come before the first change, so a failing update leaves doc as it was.
    toml::table* servers = TRY(existing_codex_servers(doc));
    if (!servers->contains(original_name)) return codex_fail(core::say("mcp_servers.missing", "Server \"{name}\" 不存在", {original_name}));
    // Without the comparison of names, an update that keeps its name would collide with itself.
    if (name != original_name && servers->contains(name)) return codex_fail(core::say("mcp_servers.exists", "Server \"{name}\" 已存在", {name}));
    // old points into the table, so the mark must be read before erase destroys the entry.
    const auto* old = (*servers)[original_name].as_table();
    const bool was_disabled = old && (*old)["disabled"].value_exact<bool>() == true;
    // Erasing first makes a rename leave no old entry behind. The new entry comes from the spec,
    // so of the old members only a true disabled survives: renaming a disabled "a" to "b" leaves
    // just "b", still disabled.
    servers->erase(original_name);
    auto entry = codex_entry(spec);
    if (was_disabled) entry.insert_or_assign("disabled", true);
    servers->insert_or_assign(name, std::move(entry));
    return {};
}

Fallible<void> remove(toml::table& doc, const std::string& name) {
    toml::table* servers = TRY(existing_codex_servers(doc));
    // erase returns how many entries it removed, so 0 means the name was not there.
    if (servers->erase(name) == 0) return codex_fail(core::say("mcp_servers.missing", "Server \"{name}\" 不存在", {name}));
    return {};
}

Fallible<void> toggle(toml::table& doc, const std::string& name, bool disabled) {
    toml::table* servers = TRY(existing_codex_servers(doc));
    // Unlike remove, this needs the entry to be a table; a value of another kind is reported as
    // missing.
    auto* entry = (*servers)[name].as_table();
    if (!entry) return codex_fail(core::say("mcp_servers.missing", "Server \"{name}\" 不存在", {name}));
    if (disabled) entry->insert_or_assign("disabled", true);
    else entry->erase("disabled");  // enabling never writes false
    return {};
}

Fallible<std::vector<ServerRow>> list_servers(ssh::SshConnectionPool& pool, std::string_view workspace_id) {
    // A failed read is returned as an error, while a document without the table gives an empty
    // list.
    return list(TRY(codex_config::read_config_document(pool, workspace_id)));
}

Fallible<void> add_server(ssh::SshConnectionPool& pool, std::string_view workspace_id, const std::string& name,
                          const ServerSpec& spec) {
    // Checked first, so a bad name or spec is refused without reading the config.
    TRY(check_add(name, spec));
    return edit_codex_config(pool, workspace_id, [&](toml::table& doc) { return add(doc, name, spec); });
}

Fallible<void> update_server(ssh::SshConnectionPool& pool, std::string_view workspace_id,
                             const std::string& original_name, const std::string& name, const ServerSpec& spec) {
    // Only the new name is checked here; original_name is looked up by update once the document is
    // loaded.
    TRY(check_update(name, spec));
    return edit_codex_config(pool, workspace_id,
                             [&](toml::table& doc) { return update(doc, original_name, name, spec); });
}

Fallible<void> remove_server(ssh::SshConnectionPool& pool, std::string_view workspace_id, const std::string& name) {
    return edit_codex_config(pool, workspace_id, [&](toml::table& doc) { return remove(doc, name); });
}

Fallible<void> toggle_server(ssh::SshConnectionPool& pool, std::string_view workspace_id, const std::string& name,
                             bool disabled) {
    return edit_codex_config(pool, workspace_id, [&](toml::table& doc) { return toggle(doc, name, disabled); });
}

}  // namespace tarnlex::mcp_servers::codex
