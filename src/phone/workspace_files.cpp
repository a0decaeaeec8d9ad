/*
 * Lets a phone browse and create folders, on this computer or on an SSH host. Each handler that
 * takes a workspace turns it into a PhoneWorkspace; for listing and creating folders, a set
 * host_id picks the remote helper and its absence the local one. The two listing helpers fill the
 * same Listing, so the reply is built once for both. Helpers return failures as text, which the
 * handlers put in both the audit row and a 400 reply.
 */
#include "phone/workspace_files.h"

#include <fmt/format.h>

#include "core/home_dir.h"
#include "core/log.h"
#include "core/text.h"
#include "database/database.h"
#include "files/local_files.h"
#include "phone/audit.h"
#include "remote/files.h"
#include "remote/hosts.h"
#include "sessions/session_edits.h"
#include "ssh/file_io.h"
#include "ssh/pool.h"
#include "ssh/quote.h"

namespace tarnlex::phone {
namespace {

constexpr std::string_view kFsLogTarget = "tarnlex_lib::remote::fs";
constexpr std::string_view kNotConnected = "远程主机未连接";
constexpr std::string_view kRemotePrefix = "remote:";

nlohmann::ordered_json dir_entry(const std::string& name, const std::string& path, bool is_dir) {
    return {{"name", name}, {"path", path}, {"isDir", is_dir}};
}

// The common result of a local and a remote listing. An unset parent means there is no folder to
// go up to and becomes null in the reply.
struct Listing {
    std::string cwd;
    std::optional<std::string> parent;
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
};

Fallible<Listing> list_local(const std::string& raw) {
    std::string path = core::trim_unicode(raw);
    // A phone that sends no path starts in the home folder. Only a bare "~" is replaced here;
    // "~/docs" is passed on as written.
    if (path.empty() || path == "~") {
        auto home = core::home_dir();
        if (!home) return std::unexpected(std::string("无法定位用户主目录"));
        path = home->string();
    }
    Listing out;
    for (const auto& e : TRY(files::list_dir_entries(path))) out.entries.push_back(dir_entry(e.name, e.path, e.is_dir));
    out.cwd = core::lossy_utf8(path);
    // Worked out from the text alone, whereas list_remote takes the parent that the host's listing
    // supplies.
    out.parent = parent_text(out.cwd);
    return out;
}

Fallible<Listing> list_remote(ssh::SshConnectionPool* pool, const std::string& host, const std::string& path) {
    // The pool pointer can be null, and it is dereferenced just below, so this test has to come
    // first.
    if (!pool) return std::unexpected(std::string(kNotConnected));
    const auto listed = TRY_MSG(remote::list_remote_dir(*pool, host, path));
    Listing out{listed.cwd, listed.parent};
    for (const auto& e : listed.entries) out.entries.push_back(dir_entry(e.name, e.path, e.is_dir));
    return out;
}

// Local roots of a phone on this computer: the file system's root, then the home folder.
nlohmann::ordered_json local_roots() {
    nlohmann::ordered_json roots = nlohmann::ordered_json::array();
    roots.push_back(dir_entry("/", "/", true));
    if (auto home = core::home_dir()) roots.push_back(dir_entry("主目录", home->string(), true));
    return roots;
}

// One level under `parent` on the host: the name checked as locally, each value one quoted word
// after "--", so neither can be read as an option or as shell text.
Fallible<std::string> mkdir_remote(ssh::SshConnectionPool* pool, const std::string& host, const std::string& parent,
                                   const std::string& name) {
    // Checked before any command is built, so a host without a live connection gets the plain
    // message instead of an attempt to run something.
    if (!pool || !pool->has_connection(host)) return std::unexpected(std::string(kNotConnected));
    TRY(files::validate_entry_name(name));
    const std::string dir = ssh::shell_quote(core::trim_unicode(name));
    // set -e ends the script at the first failing step: without it, a failed cd into the parent
    // would let mkdir create the folder in the login directory. mkdir runs without -p, so a name
    // that already exists is an error. The second cd and pwd report the new folder as an absolute
    // path, even when the parent was given in a relative form.
    const std::string line =
        fmt::format("set -e; cd -- {}; mkdir -- {}; cd -- {}; pwd", ssh::quote_browsed_path(parent), dir, dir);
    auto ran = TRY(ssh::exec_capture(*pool, host, line));
    // TRY above handles a command that could not be run; this handles one that ran and failed. The
    // host's own error text is preferred, and the exit code is used only when that text is blank.
    if (ran.exit_code != 0) {
        std::string err = core::trim(ran.stderr_text);
        if (err.empty()) err = fmt::format("远端创建目录失败（exit={}）", ran.exit_code);
        return std::unexpected(std::move(err));
    }
    const std::string out = core::trim(ran.stdout_text);
    // Only the last line is the path, since a shell's start-up files or cd itself may print
    // earlier ones. From "hello\n/srv/new" the newline is at 5, so the text from 6 on, "/srv/new",
    // is returned; with no newline the whole output is.
    std::string last = core::trim(std::string_view(out).substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1));
    if (last.empty()) return std::unexpected(std::string("远端未返回新目录路径"));
    return last;
}

}  // namespace

PhoneWorkspace parse_workspace(const std::optional<std::string>& raw) {
    std::string text = raw ? core::trim_unicode(*raw) : std::string();
    if (text.empty()) text = "local";
    PhoneWorkspace ws{text, std::nullopt};
    // The size test demands at least one character after the prefix: "remote:7" gives host_id "7",
    // while a bare "remote:" leaves it unset. text keeps the prefix in both cases, since replies,
    // audit rows and the recent-projects lookup use the full form.
    if (text.size() > kRemotePrefix.size() && text.starts_with(kRemotePrefix)) ws.host_id = text.substr(kRemotePrefix.size());
    return ws;
}

std::optional<std::string> parent_text(std::string_view path) {
    // Trailing slashes go first, otherwise "/srv/data/" would give "/srv/data" as its own parent.
    // Trimmed to "/srv/data", its last slash is at 4 and the result is "/srv". Keep leaves "/"
    // standing so that the next line recognises the root.
    path = core::trim_trailing_slashes(path, core::SlashRoot::Keep);
    if (path == "/" || path.empty()) return std::nullopt;
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    // Cutting before a slash at 0 would give an empty string, so a child of the root such as
    // "/srv" is answered separately.
    if (slash == 0) return std::string("/");
    return std::string(path.substr(0, slash));
}

http::ServerReply list_workspaces(const PhoneRequest& request) {
    const auto& s = request.ctx.services;
    nlohmann::ordered_json workspaces = nlohmann::ordered_json::array();
    workspaces.push_back({{"id", "local"}, {"name", "本机"}, {"kind", "local"}, {"detail", nullptr}, {"connected", true}});
    // Starts out as the not-initialized error, so a missing database and a failed read take the
    // same branch below: a warning, and a list that still holds this computer.
    Result<std::vector<remote::RemoteHost>> hosts = std::unexpected(database::not_initialized());
    if (s.db) hosts = remote::list_hosts(*s.db);
    if (!hosts) {
        core::log::warn(kFsLogTarget, "[remote-fs] 读取远程主机列表失败，仅返回本机: {}", hosts.error().display());
    } else {
        for (const auto& h : *hosts)
            workspaces.push_back({{"id", std::string(kRemotePrefix) + h.id},
                                  {"name", h.alias},
                                  {"kind", "remote"},
                                  {"detail", fmt::format("{}@{}:{}", h.username, h.hostname, h.port)},
                                  {"connected", s.pool && s.pool->has_connection(h.id)}});
    }
    // Counted before the array is moved into the reply, and includes the local entry, so it is at
    // least 1.
    const auto n = workspaces.size();
    write_audit(s.db.get(), {request.ip, "fs_list_workspaces", std::nullopt, "ok", fmt::format("count={}", n), std::nullopt});
    return record_json(200, nlohmann::ordered_json{{"count", n}, {"workspaces", std::move(workspaces)}});
}

http::ServerReply list_directory(const PhoneRequest& request) {
    auto query = query_fields(request.http, {"workspace", "path"});
    if (!query) return query.error();
    auto item = [&](const char* name) {
        auto it = query->find(name);
        return it == query->end() ? std::optional<std::string>() : std::optional<std::string>(it->second);
    };
    const auto ws = parse_workspace(item("workspace"));
    const std::string path = item("path").value_or("");
    const auto& s = request.ctx.services;
    // A missing path arrives here as an empty string; list_local reads that as the home folder,
    // and list_remote passes it on unchanged.
    auto listed = ws.host_id ? list_remote(s.pool.get(), *ws.host_id, path) : list_local(path);
    if (!listed) {
        // A failure is audited under the path the phone asked for, a success under the resolved
        // cwd.
        write_audit(s.db.get(), {request.ip, "fs_list_dir", path, "error", fmt::format("{} | ws={}", listed.error(), ws.text), std::nullopt});
        return sorted_json(400, {{"error", listed.error()}, {"workspace", ws.text}});
    }
    const auto n = listed->entries.size();
    write_audit(s.db.get(), {request.ip, "fs_list_dir", listed->cwd, "ok", fmt::format("ws={} n={}", ws.text, n), std::nullopt});
    // The local roots are offered only when the workspace text is exactly "local"; otherwise the
    // phone gets an empty array. The entry count was taken beforehand because entries is moved
    // here.
    return record_json(200, nlohmann::ordered_json{
                                {"workspace", ws.text},
                                {"cwd", listed->cwd},
                                {"parent", listed->parent ? nlohmann::ordered_json(*listed->parent) : nlohmann::ordered_json()},
                                {"entries", std::move(listed->entries)},
                                {"roots", ws.text == "local" ? local_roots() : nlohmann::ordered_json::array()},
                            });
}

http::ServerReply list_recent_projects(const PhoneRequest& request) {
    auto query = query_fields(request.http, {"workspace"});
    if (!query) return query.error();
    auto it = query->find("workspace");
    const auto ws = parse_workspace(it == query->end() ? std::nullopt : std::optional<std::string>(it->second));
    const auto& s = request.ctx.services;
    // The rows come from the database alone, so unlike list_workspaces there is nothing to answer
    // without it.
    if (!s.db) return no_database();
    // Looked up by the full workspace text, "remote:7" rather than "7", so no connection to the
    // host is needed.
    auto rows = sessions::list_recent_projects(*s.db, ws.text);
    if (!rows) return error_json(500, rows.error().display());
    nlohmann::ordered_json projects = nlohmann::ordered_json::array();
    for (const auto& p : *rows) projects.push_back(sessions::to_json(p));
    write_audit(s.db.get(), {request.ip, "fs_list_recent", std::nullopt, "ok", fmt::format("ws={} n={}", ws.text, rows->size()), std::nullopt});
    return record_json(200, nlohmann::ordered_json{{"workspace", ws.text}, {"count", rows->size()}, {"projects", std::move(projects)}});
}

http::ServerReply make_directory(const PhoneRequest& request) {
    auto body = json_body(request.http);
    if (!body) return body.error();
    auto parent = string_member(*body, "parent");
    if (!parent) return parent.error();
    auto name = string_member(*body, "name");
    if (!name) return name.error();
    // Members are read in the order parent, name, workspace, and the first bad one decides the
    // reply. The workspace may be left out, which parse_workspace turns into "local".
    auto raw_ws = optional_string_member(*body, "workspace");
    if (!raw_ws) return raw_ws.error();
    const auto ws = parse_workspace(*raw_ws);
    const auto& s = request.ctx.services;
    // Both branches give the new folder's path or an error text, so the code below need not know
    // where the folder was made.
    auto made = ws.host_id ? mkdir_remote(s.pool.get(), *ws.host_id, *parent, *name) : files::create_named_dir(*parent, *name);
    if (!made) {
        write_audit(s.db.get(), {request.ip, "fs_mkdir", *parent, "error",
                                 fmt::format("{} | name={} ws={}", made.error(), *name, ws.text), std::nullopt});
        return sorted_json(400, {{"error", made.error()}, {"workspace", ws.text}});
    }
    core::log::info(kFsLogTarget, "[remote-fs] 新建目录 ws={} path={}", ws.text, *made);
    write_audit(s.db.get(), {request.ip, "fs_mkdir", *made, "ok", ws.text, std::nullopt});
    return sorted_json(200, {{"path", *made}, {"workspace", ws.text}});
}

}  // namespace tarnlex::phone
