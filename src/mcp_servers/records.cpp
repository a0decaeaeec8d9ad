/*
 * Maps one server record between the JSON the lists show and the JSON the tools' files hold. Going
 * out, a ServerRow is copied into one of four view types, whose field tuples decide the type key
 * and whether the scope appears. Coming in, row_of_entry builds a row from a file entry, which has
 * to pass has_typed_stdio_members first. For edits, check_add or check_update tests a ServerSpec
 * and entry_of turns it into the entry to store.
 */
#include "mcp_servers/records.h"

#include "core/record_type_of.h"
#include "core/say.h"

namespace tarnlex::mcp_servers {

namespace {
// The views share these pieces, so a field added here reaches all four, while scope_field joins
// only two. The joined order is name, command, args, env, disabled, then scope if present, then
// type, url and headers.
constexpr auto head_fields() {
    using R = ServerRow;
    return std::tuple{core::field("name", &R::name), core::field("command", &R::command), core::field("args", &R::args),
                      core::field("env", &R::env), core::field("disabled", &R::disabled)};
}
constexpr auto scope_field() { return std::tuple{core::field("scope", &ServerRow::scope)}; }
constexpr auto tail_fields(const char* type_key) {
    using R = ServerRow;
    return std::tuple{core::field(type_key, &R::server_type), core::field("url", &R::url), core::field("headers", &R::headers)};
}
}  // namespace

// The pointer parameter only selects the overload by view type; it is unnamed and never read.
constexpr auto fields_of(const ScopedRow*) { return std::tuple_cat(head_fields(), scope_field(), tail_fields("server_type")); }
constexpr auto fields_of(const CamelScopedRow*) { return std::tuple_cat(head_fields(), scope_field(), tail_fields("serverType")); }
constexpr auto fields_of(const PlainRow*) { return std::tuple_cat(head_fields(), tail_fields("server_type")); }
constexpr auto fields_of(const CamelRow*) { return std::tuple_cat(head_fields(), tail_fields("serverType")); }
nlohmann::ordered_json to_json(const ScopedRow& row) { return core::record_json(row); }
nlohmann::ordered_json to_json(const CamelScopedRow& row) { return core::record_json(row); }
nlohmann::ordered_json to_json(const PlainRow& row) { return core::record_json(row); }
nlohmann::ordered_json to_json(const CamelRow& row) { return core::record_json(row); }
core::RecordType record_type(const ScopedRow*) { return core::record_type_of<ScopedRow>("McpServerRow"); }
core::RecordType record_type(const CamelScopedRow*) { return core::record_type_of<CamelScopedRow>("McpServerRowCamel"); }
core::RecordType record_type(const PlainRow*) { return core::record_type_of<PlainRow>("McpServerRowUnscoped"); }
core::RecordType record_type(const CamelRow*) { return core::record_type_of<CamelRow>("McpServerRowCamelUnscoped"); }

// Only the exact text "serverType" selects the camel form; any other key, even a misspelt one,
// yields "server_type". The row is copied into the view, so the caller's stays unchanged.
nlohmann::ordered_json to_json(const ServerRow& row, std::string_view type_key, bool with_scope) {
    const bool camel = type_key == "serverType";
    if (with_scope) return camel ? to_json(CamelScopedRow{row}) : to_json(ScopedRow{row});
    return camel ? to_json(CamelRow{row}) : to_json(PlainRow{row});
}

nlohmann::ordered_json to_json(const std::vector<ServerRow>& rows, std::string_view type_key, bool with_scope) {
    // Starting from an explicit array makes an empty list serialise as [] rather than null.
    auto out = nlohmann::ordered_json::array();
    for (const auto& row : rows) out.push_back(to_json(row, type_key, with_scope));
    return out;
}

// Never fails on odd input: a value that is no object, a missing key or a member of another kind
// gives an empty map. For example, headers of {"A": "x", "B": 1} give only A.
StringMap string_map_field(const json& value, std::string_view key) {
    StringMap out;
    if (!value.is_object()) return out;
    auto it = value.find(key);
    if (it == value.end() || !it->is_object()) return out;
    for (const auto& [k, v] : it->items())
        if (v.is_string()) out.emplace(k, v.get<std::string>());
    return out;
}

// A "type" that is not a string counts as absent, so {"type": 5, "command": "npx"} shows "stdio".
// A string is returned as it stands, even when empty.
std::string row_server_type(const json& entry, const std::string& command) {
    if (entry.is_object())
        if (auto it = entry.find("type"); it != entry.end() && it->is_string()) return it->get<std::string>();
    return command.empty() ? "http" : "stdio";
}

ServerRow row_of_entry(const std::string& name, const json& entry, std::string scope) {
    ServerRow row;
    row.name = name;
    // value() uses its default only for a missing key; a member of the wrong type, null included,
    // makes it throw. That is why the entry must have passed has_typed_stdio_members before this
    // point.
    row.command = entry.value("command", std::string());
    row.args = entry.value("args", std::vector<std::string>());
    row.env = entry.value("env", StringMap());
    row.scope = std::move(scope);
    // Needs row.command already filled, since an entry without a type is classed by whether it has
    // a command.
    row.server_type = row_server_type(entry, row.command);
    // The typed check does not look at url or headers, so both are read leniently: a url that is
    // not a string leaves the field empty instead of throwing.
    if (auto u = entry.find("url"); u != entry.end() && u->is_string()) row.url = u->get<std::string>();
    row.headers = string_map_field(entry, "headers");
    return row;
}

Fallible<void> check_add(const std::string& name, const ServerSpec& spec) {
    if (name.empty()) return std::unexpected(core::say("mcp_servers.server_name_empty", "Server 名称不能为空"));
    // get_if gives null for the alternative the spec does not hold, so at most one of these two
    // checks can apply.
    if (const auto* stdio = std::get_if<StdioServer>(&spec); stdio && stdio->command.empty())
        return std::unexpected(core::say("mcp_servers.command_empty", "命令不能为空"));
    if (const auto* remote = std::get_if<RemoteServer>(&spec); remote && remote->url.empty())
        return std::unexpected(core::say("mcp_servers.url_empty", "URL 不能为空"));
    return {};
}

Fallible<void> check_update(const std::string& name, const ServerSpec& spec) {
    if (std::holds_alternative<RemoteServer>(spec)) return check_add(name, spec);
    return {};
}

// A stdio entry carries no "type"; when read back, row_server_type infers "stdio" from its
// non-empty command. args is written even when empty, as [].
json entry_of(const ServerSpec& spec, bool always_env) {
    json entry = json::object();
    if (const auto* stdio = std::get_if<StdioServer>(&spec)) {
        entry["command"] = stdio->command;
        entry["args"] = stdio->args;
        if (always_env || !stdio->env.empty()) entry["env"] = stdio->env;
    } else {
        const auto& remote = std::get<RemoteServer>(spec);
        entry["type"] = remote.server_type;
        entry["url"] = remote.url;
        if (!remote.headers.empty()) entry["headers"] = remote.headers;
    }
    return entry;
}

// Absent members pass, so {} is accepted, but a member that is present with null is rejected. One
// bad element is enough: args of ["-y", 1] fails the whole entry.
bool has_typed_stdio_members(const json& entry) {
    if (!entry.is_object()) return false;
    if (auto c = entry.find("command"); c != entry.end() && !c->is_string()) return false;
    if (auto a = entry.find("args"); a != entry.end()) {
        if (!a->is_array()) return false;
        for (const auto& x : *a)
            if (!x.is_string()) return false;
    }
    if (auto e = entry.find("env"); e != entry.end()) {
        if (!e->is_object()) return false;
        for (const auto& [k, v] : e->items())
            if (!v.is_string()) return false;
    }
    return true;
}

}  // namespace tarnlex::mcp_servers
