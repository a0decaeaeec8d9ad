/*
 * Lists and edits CodeBuddy's MCP servers, which are spread over a user file, a project file and a
 * local file that holds the per-project disabled marks of user servers. The workspace functions
 * turn a Target into a file address, by path on this machine or through a shell script on a host,
 * then read or edit the JSON there. Listing takes an unreadable file as empty, while edits report
 * the error. Update, remove and toggle receive no scope and look it up by name, with the project
 * file going first. The functions at the end work on this machine's user file alone and maintain a
 * bridge entry in it.
 */
#include "mcp_servers/codebuddy/servers.h"

#include <fmt/format.h>

#include "core/agent_tools.h"
#include "core/files.h"
#include "core/say.h"
#include "core/text.h"
#include "mcp_servers/json_edit.h"
#include "mcp_servers/kimi_code/servers.h"
#include "ssh/file_io.h"
#include "workspace/tool_paths.h"
#include "workspace/workspace_fs.h"

namespace fs = std::filesystem;

namespace tarnlex::mcp_servers::codebuddy {
namespace {

constexpr std::string_view kCodeBuddyLabel = ".mcp.json";

// The folder of the local (not user) file: CODEBUDDY_CONFIG_DIR as the home takes it, else the home folder.
Fallible<fs::path> config_base_dir() {
    if (auto dir = workspace::home_variable(std::string(core::kCodeBuddyTool.home_variable), workspace::HomeVariableRule::NotBlank)) return fs::path(*dir);
    return workspace::user_home();
}

// The user path depends on which files exist at the time of the call, so two calls can give
// different answers.
Fallible<fs::path> local_config_path(const Target& target) {
    if (const auto* project = std::get_if<ProjectTarget>(&target)) return fs::path(project->path) / ".mcp.json";
    if (std::holds_alternative<LocalTarget>(target)) return TRY(config_base_dir()) / ".mcp.json";
    return user_config_path();
}

Fallible<workspace::FileAddress> codebuddy_address(ssh::SshConnectionPool& pool, std::string_view workspace_id,
                                                   const Target& target) {
    const auto host = workspace::remote_host_id(workspace_id);
    // Only one half of an address is filled: a local workspace gets the path and an empty remote
    // path, a host the reverse.
    if (!host) return workspace::FileAddress{TRY(local_config_path(target)), workspace::RemotePath::literal(""),
                                             std::string(kCodeBuddyLabel)};
    // A project's file follows from its path alone, so no command runs on the host. Trailing
    // slashes are trimmed first: /srv/app/ gives /srv/app/.mcp.json.
    if (const auto* project = std::get_if<ProjectTarget>(&target))
        return workspace::FileAddress{{}, workspace::RemotePath::literal(std::string(core::trim_trailing_slashes(project->path)) + "/.mcp.json"),
                                      std::string(kCodeBuddyLabel)};
    // One run reports both files and the target picks one. The shell has already expanded the
    // variables, so the path is passed on as a literal.
    auto ran = TRY(ssh::exec_capture(pool, *host, resolver_script()));
    auto [user, local] = TRY(parse_resolver_output(ran.stdout_text));
    return workspace::FileAddress{{}, workspace::RemotePath::literal(std::holds_alternative<LocalTarget>(target) ? local : user),
                                  std::string(kCodeBuddyLabel)};
}

// Every failure becomes an empty object, so one missing or broken file does not hide the servers
// of the others. Never write this result back, as it could replace a file that merely failed to
// read; edits go through edit_codebuddy_file.
json read_for_listing(ssh::SshConnectionPool& pool, std::string_view workspace_id, const Target& target) {
    auto address = codebuddy_address(pool, workspace_id, target);
    if (!address) return json::object();
    auto doc = workspace::read_json(pool, workspace_id, *address);
    return doc ? std::move(*doc) : json::object();
}

template <class Edit>
Fallible<void> edit_codebuddy_file(ssh::SshConnectionPool& pool, std::string_view workspace_id, const Target& target,
                                   Edit&& edit) {
    const auto address = TRY(codebuddy_address(pool, workspace_id, target));
    auto doc = TRY(workspace::read_json_for_edit(pool, workspace_id, address));
    // A failed edit returns here, before the second lookup and the write, so the file stays
    // untouched.
    TRY(edit(doc));
    // A user or local file is resolved again for the write, as the host may have changed meanwhile.
    const auto again = TRY(codebuddy_address(pool, workspace_id, target));
    return workspace::write_json(pool, workspace_id, again, doc);
}

void set_disabled(json& list, const std::string& name, bool disabled) {
    if (!disabled) {
        erase_string(list, name);
        return;
    }
    // A name already in the list is not added again, so repeated disabling leaves the list
    // unchanged.
    for (const auto& e : list)
        if (e.is_string() && e.get_ref<const std::string&>() == name) return;
    list.push_back(name);
}

// Marks refer to servers by name, so a disabled project server renamed without this would be
// listed as enabled. The name is replaced where it stands and the list keeps its order.
void rename_disabled(json& doc, const std::string& original_name, const std::string& name) {
    if (original_name == name) return;
    auto list = doc.find("disabledMcpServers");
    if (list == doc.end() || !list->is_array()) return;
    for (auto& e : *list)
        if (e.is_string() && e.get_ref<const std::string&>() == original_name) e = name;
}

// Sets the members of the server's kind and drops the other kind's; members we do not manage stay.
void apply_update(json& entry, const ServerSpec& spec) {
    if (const auto* stdio = std::get_if<StdioServer>(&spec)) {
        entry.erase("url");
        entry.erase("headers");
        // The type is always written, because row_of trusts it over what command and url suggest;
        // an old value would show the wrong kind after a switch.
        entry["type"] = "stdio";
        rewrite_stdio_members(entry, *stdio);
        return;
    }
    const auto& remote = std::get<RemoteServer>(spec);
    entry.erase("command");
    entry.erase("env");
    // Any type other than "sse" is stored as "http".
    entry["type"] = remote.server_type == "sse" ? "sse" : "http";
    entry["url"] = remote.url;
    // args stays as an empty array instead of being erased, and row_of then lists no arguments.
    entry["args"] = json::array();
    if (remote.headers.empty()) entry.erase("headers");
    else entry["headers"] = remote.headers;
}

// A new entry is the update of an empty one.
json entry_for_add(const ServerSpec& spec) {
    json entry = json::object();
    apply_update(entry, spec);
    return entry;
}

// Pass the name the file holds now: update gives the original name, since the new one may not
// exist anywhere yet.
Fallible<Target> scope_target(ssh::SshConnectionPool& pool, std::string_view workspace_id, const std::string& name,
                              const Project& project) {
    return target_for_scope(detect_scope(pool, workspace_id, name, project), project);
}

// A blank path counts as no project. True also means the optional holds a value, which callers
// rely on when they dereference it.
bool has_project(const Project& project) { return project && !is_blank(*project); }

}  // namespace

ServerRow row_of(const std::string& name, const json& entry, std::string scope, const std::vector<std::string>& disabled) {
    // Starts from the row kimi_code gives for a null entry, so an entry that is not an object
    // still appears with its name, scope and disabled state.
    ServerRow row = kimi_code::row_of(name, json(), std::move(scope));
    row.disabled = std::find(disabled.begin(), disabled.end(), name) != disabled.end();
    if (!entry.is_object()) return row;
    if (auto c = entry.find("command"); c != entry.end() && c->is_string()) row.command = c->get<std::string>();
    if (auto a = entry.find("args"); a != entry.end()) row.args = string_elements(*a);
    row.env = string_map_field(entry, "env");
    row.headers = string_map_field(entry, "headers");
    if (auto u = entry.find("url"); u != entry.end() && u->is_string()) row.url = u->get<std::string>();
    const auto type = entry.find("type");
    // A known type wins; anything else is inferred, with command ahead of url. Without a type, an
    // entry with only a url is "http", one with both is "stdio", and an empty entry is "stdio"
    // too.
    if (type != entry.end() && (*type == "stdio" || *type == "http" || *type == "sse")) row.server_type = type->get<std::string>();
    else if (!row.command.empty()) row.server_type = "stdio";
    else if (!row.url.empty()) row.server_type = "http";
    else row.server_type = "stdio";
    return row;
}

// Reads the list at the top level of a document, where a project file marks its own servers; the
// marks of user servers sit deeper, under project_disabled_pointer.
std::vector<std::string> disabled_list(const json& doc) {
    if (!doc.is_object()) return {};
    auto list = doc.find("disabledMcpServers");
    return list == doc.end() ? std::vector<std::string>() : string_elements(*list);
}

json::json_pointer project_disabled_pointer(const std::string& project) {
    json::json_pointer pointer("/projects");
    // The whole path is one key: /srv/app gives /projects/~1srv~1app/disabledMcpServers. It is
    // used exactly as given, so another spelling of the same folder is another key.
    return pointer / project / "disabledMcpServers";  // the pointer escapes "~" and "/" itself
}

Fallible<fs::path> user_config_path() {
    const auto home = TRY(workspace::codebuddy_home());
    const auto base = TRY(config_base_dir());
    // The first existing file wins, so a home folder with only mcp.json keeps being edited there.
    // The last candidate is also the local file, which means the user and local targets can name
    // the same file.
    for (const auto& candidate : {home / ".mcp.json", home / "mcp.json", base / ".mcp.json"}) {
        // With an error code the test does not throw, and a candidate that cannot be examined
        // counts as absent.
        std::error_code ec;
        if (fs::exists(candidate, ec)) return candidate;
    }
    // Nothing exists yet, so this is where a first write creates the file.
    return home / ".mcp.json";
}

// The host's user and local files, printed as two marked lines; a blank variable counts as set there.
std::string resolver_script() {
    // Tries the same candidates in the same order as user_config_path, so a change to one belongs
    // in the other. U is set beforehand and keeps that default when no file is found. The doubled
    // braces are fmt escapes: the shell sees ${CODEBUDDY_CONFIG_DIR:-$HOME}.
    return fmt::format(
        "H=\"{}\"; B=\"${{CODEBUDDY_CONFIG_DIR:-$HOME}}\"; U=\"$H/.mcp.json\"; "
        "for c in \"$H/.mcp.json\" \"$H/mcp.json\" \"$B/.mcp.json\"; do if [ -f \"$c\" ]; then U=\"$c\"; break; fi; done; "
        "printf 'USER:%s\\nLOCAL:%s\\n' \"$U\" \"$B/.mcp.json\"",
        core::kCodeBuddyTool.remote_home);
}

// Gives an empty string when the path cannot be resolved.
std::string user_config_path_string() {
    auto path = user_config_path();
    return path ? core::lossy_utf8(path->string()) : std::string();
}

Fallible<std::pair<std::string, std::string>> parse_resolver_output(std::string_view output) {
    std::string user, local;
    for (auto rest = output; !rest.empty();) {
        const auto nl = rest.find('\n');
        // When no newline is left, nl is npos and substr takes the rest, so a last line without a
        // newline still counts.
        const auto line = rest.substr(0, nl);
        // Lines without a mark are skipped, so other output around the two lines does no harm. The
        // offsets 5 and 6 are the lengths of "USER:" and "LOCAL:".
        if (line.starts_with("USER:")) user = core::trim(line.substr(5));
        else if (line.starts_with("LOCAL:")) local = core::trim(line.substr(6));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    // Both paths are required, even though the caller uses just one of them.
    if (user.empty() || local.empty()) return std::unexpected(core::say("mcp_servers.codebuddy_path_unresolved", "远端解析 CodeBuddy .mcp.json 路径失败"));
    return std::pair{user, local};
}

Fallible<Target> target_for_scope(std::string_view scope, const Project& project) {
    // Every scope other than "project", an empty one included, means the user file. LocalTarget
    // never comes out of here, as it holds marks and is not a scope.
    if (scope != "project") return Target(UserTarget{});
    if (!has_project(project)) return std::unexpected(core::say("mcp_servers.project_needed", "项目级 MCP 需要提供项目路径"));
    return Target(ProjectTarget{*project});
}

// A name present in both files resolves to "project". The lenient read means a project file that
// cannot be read gives "user".
std::string detect_scope(ssh::SshConnectionPool& pool, std::string_view workspace_id, const std::string& name,
                         const Project& project) {
    if (!has_project(project)) return "user";
    const auto doc = read_for_listing(pool, workspace_id, ProjectTarget{*project});
    const auto servers = doc.is_object() ? doc.find("mcpServers") : doc.end();
    return servers != doc.end() && servers->is_object() && servers->contains(name) ? "project" : "user";
}

std::vector<ServerRow> list_servers(ssh::SshConnectionPool& pool, std::string_view workspace_id, const Project& project) {
    std::vector<std::string> user_disabled;
    if (has_project(project)) {
        const auto local = read_for_listing(pool, workspace_id, LocalTarget{});
        const auto pointer = project_disabled_pointer(*project);
        // The pointer is tested first because at() throws when a step of the path is missing.
        if (local.contains(pointer)) user_disabled = string_elements(local.at(pointer));
    }
    std::vector<ServerRow> rows;
    auto add_rows = [&](const json& doc, const char* scope, const std::vector<std::string>& disabled) {
        if (!doc.is_object()) return;
        auto servers = doc.find("mcpServers");
        if (servers == doc.end() || !servers->is_object()) return;
        for (const auto& [name, entry] : servers->items()) put_row(rows, row_of(name, entry, scope, disabled));
    };
    // User rows take their marks from the local file, project rows from the project file's own
    // list. The user rows go in first, so put_row meets a project server after a user server of
    // the same name.
    add_rows(read_for_listing(pool, workspace_id, UserTarget{}), "user", user_disabled);
    if (has_project(project)) {
        const auto doc = read_for_listing(pool, workspace_id, ProjectTarget{*project});
        add_rows(doc, "project", disabled_list(doc));
    }
    sort_by_name(rows);
    return rows;
}

Fallible<void> add_server(ssh::SshConnectionPool& pool, std::string_view workspace_id, const std::string& name,
                          const ServerSpec& spec, std::string_view scope, const Project& project) {
    TRY(check_scoped_add(name, spec));
    const auto target = TRY(target_for_scope(scope, project));
    return edit_codebuddy_file(pool, workspace_id, target, [&](json& doc) -> Fallible<void> {
        json* servers = TRY(prepared_servers(doc, kCodeBuddyLabel));
        // Only the target file is searched, so the same name may exist in the other scope.
        if (servers->contains(name)) return std::unexpected(core::say("mcp_servers.scope_taken", "同作用域内已存在名为 {name} 的 MCP 服务器", {name}));
        (*servers)[name] = entry_for_add(spec);
        return {};
    });
}

Fallible<void> update_server(ssh::SshConnectionPool& pool, std::string_view workspace_id, const std::string& original_name,
                             const std::string& name, const ServerSpec& spec, const Project& project) {
    const auto target = TRY(scope_target(pool, workspace_id, original_name, project));
    return edit_codebuddy_file(pool, workspace_id, target, [&](json& doc) -> Fallible<void> {
        json* servers = TRY(prepared_servers(doc, kCodeBuddyLabel));
        rename_disabled(doc, original_name, name);
        json entry = json::object();
        if (auto old = servers->find(original_name); old != servers->end()) {
            // The old entry is copied out before the erase, so members that apply_update does not
            // manage move to the new name. A value that is not an object is discarded, and a
            // missing original leaves an empty entry to fill.
            if (old->is_object()) entry = *old;
            servers->erase(old);
        }
        apply_update(entry, spec);
        (*servers)[name] = std::move(entry);
        return {};
    });
}

Fallible<void> remove_server(ssh::SshConnectionPool& pool, std::string_view workspace_id, const std::string& name,
                             const Project& project) {
    // Determined before the edit and kept for the test after it: once a project server is gone,
    // detect_scope would answer "user" for its name.
    const auto scope = detect_scope(pool, workspace_id, name, project);
    const auto target = TRY(target_for_scope(scope, project));
    TRY(edit_codebuddy_file(pool, workspace_id, target, [&](json& doc) -> Fallible<void> {
        json* servers = TRY(prepared_servers(doc, kCodeBuddyLabel));
        // The mark goes with the server, so one added later under the same name does not start out
        // disabled.
        if (auto list = doc.find("disabledMcpServers"); list != doc.end()) erase_string(*list, name);
        servers->erase(name);
        return {};
    }));
    // A project server's mark was in the file just edited, so there is nothing more to clear.
    if (scope != "user" || !has_project(project)) return {};
    // The per-project mark of a user server goes too; the removal above stands if this fails.
    auto address = codebuddy_address(pool, workspace_id, LocalTarget{});
    if (!address) return {};
    // Must be read after the first edit has been written: the user and local files can be the same
    // one, and an earlier copy would bring the removed server back.
    auto local = workspace::read_json_for_edit(pool, workspace_id, *address);
    const auto pointer = project_disabled_pointer(*project);
    // A missing mark or an unexpected shape ends in success, since the server itself is already
    // gone.
    if (!local || !local->is_object() || !local->contains(pointer) || !local->at(pointer).is_array()) return {};
    erase_string(local->at(pointer), name);
    (void)workspace::write_json(pool, workspace_id, *address, *local);
    return {};
}

Fallible<void> toggle_server(ssh::SshConnectionPool& pool, std::string_view workspace_id, const std::string& name,
                             bool disabled, const Project& project) {
    // The state has two homes: a project server is marked in its own file, a user server in the
    // local file under the project's path.
    if (detect_scope(pool, workspace_id, name, project) == "project") {
        return edit_codebuddy_file(pool, workspace_id, ProjectTarget{*project}, [&](json& doc) -> Fallible<void> {
            json* servers = TRY(prepared_servers(doc, kCodeBuddyLabel));
            // The file is read anew for the edit, so the server detect_scope saw may have
            // disappeared since.
            if (!servers->contains(name)) return std::unexpected(core::say("mcp_servers.not_found", "未找到 MCP 服务器 {name}", {name}));
            set_disabled(*TRY(member_of_kind(doc, "disabledMcpServers", json::array())), name, disabled);
            return {};
        });
    }
    if (!has_project(project))
        return std::unexpected(core::say("mcp_servers.codebuddy_needs_project", "CodeBuddy 的用户级 MCP 停用状态按项目记录，请先打开一个项目再操作"));
    return edit_codebuddy_file(pool, workspace_id, LocalTarget{}, [&](json& doc) -> Fallible<void> {
        // A null document becomes an empty object to hold the first mark; any other root that is
        // not an object is refused.
        if (doc.is_null()) doc = json::object();
        if (!doc.is_object()) return std::unexpected(core::say("mcp_servers.top_not_object", "{file} 顶层不是 JSON 对象，为免覆盖未作修改", {".mcp.json"}));
        json* projects = TRY(member_of_kind(doc, "projects", json::object()));
        // The key has to be the path exactly as given, because project_disabled_pointer looks it
        // up that way for listing and removal.
        json* entry = TRY(member_of_kind(*projects, *project, json::object()));
        set_disabled(*TRY(member_of_kind(*entry, "disabledMcpServers", json::array())), name, disabled);
        return {};
    });
}

Fallible<void> write_config_file(const fs::path& path, const json& doc) {
    return write_bridge_file(path, doc, kCodeBuddyLabel);
}

// Also false when the user path cannot be resolved.
bool has_entry(const std::string& name) {
    auto path = user_config_path();
    return path && file_has_server(*path, name);
}

Fallible<void> remove_entry(const std::string& name) {
    // Resolved once and used for both the read and the write, so both concern the same file.
    const auto path = TRY(user_config_path());
    auto doc = TRY(read_local_for_edit(path, kCodeBuddyLabel));
    json* servers = TRY(prepared_servers(doc, kCodeBuddyLabel));
    if (auto list = doc.find("disabledMcpServers"); list != doc.end()) erase_string(*list, name);
    servers->erase(name);
    return write_config_file(path, doc);
}

Fallible<std::string> upsert_bridge_entry(const fs::path& bridge, const std::string& token, const std::string& name,
                                          const fs::path& endpoint_file) {
    // The earlier entry goes first together with its mark in that file, so the replacement does
    // not inherit a disabled state from there.
    if (has_entry(name)) TRY(remove_entry(name));
    if (is_blank(name)) return std::unexpected(core::say("mcp_servers.name_empty", "服务器名称不能为空"));
    TRY(add_bridge_entry(TRY(user_config_path()), kCodeBuddyLabel, bridge, token, name, endpoint_file));
    return user_config_path_string();
}

}  // namespace tarnlex::mcp_servers::codebuddy
