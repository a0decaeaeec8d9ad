/*
 * Keeps the SSH host records of the remote_hosts table and derives the workspace list, the proxy
 * variables and the per-host settings from them. list_hosts and get_host read the rows, and the
 * workspace functions and remote_proxy_env build on those two. The setters check and normalise
 * their input first, then write under the main connection's lock and return failures as a Result.
 * Where an edit touches what a pooled connection or a cached probe rests on, the row is written
 * first and the pool is told afterwards; deletion goes the other way and disconnects first.
 */
#include "remote/hosts.h"

#include <algorithm>
#include <cctype>

#include "core/json_utils.h"
#include "core/log.h"
#include "core/record_type_of.h"
#include "core/say.h"
#include "core/text.h"
#include "core/uuid.h"
#include "database/dashboard.h"
#include "database/row_fields.h"
#include "database/settings.h"
#include "proxies/network_proxy.h"
#include "ssh/credentials.h"
#include "workspace/remote_path.h"

namespace tarnlex::remote {

namespace {

constexpr std::string_view kHostsLog = "tarnlex_lib::commands::remote_host";
// The port as the column holds it, cut to 16 bits as the store always read it.
Result<std::uint16_t> port_column(const database::sql::Statement& s, int column) {
    // The cast wraps instead of refusing: a stored 65558 reads as 22. A failed read of the column
    // is still returned as an error.
    return static_cast<std::uint16_t>(TRY(s.get_i64(column)));
}

// Folds missing, empty and blank text into one "none", so that callers have a single case to test
// and a blank proxy address is not taken for a set one.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto t = core::trim(*text);
    if (t.empty()) return std::nullopt;
    return t;
}

// The one check of a host's fields both the create and the edit make.
Result<void> check_auth_method(const std::string& method) {
    if (method != "key" && method != "agent" && method != "password")
        return std::unexpected(AppError::custom(core::say("remote.bad_auth_method", "无效的 auth_method: {method}", {method})));
    return {};
}

// A key trusted in a test, as the handshake writes fingerprints ("SHA256:" and unpadded Base64).
Result<void> check_fingerprint(const std::optional<std::string>& fingerprint) {
    // No fingerprint is valid input: nothing was trusted in a test, so there is nothing to pin
    // yet.
    if (!fingerprint) return {};
    constexpr std::string_view kPrefix = "SHA256:";
    // The min keeps substr within the text, which would throw for a start past the end. "SHA" has
    // 3 characters, so the start is 3, the hash is empty and the check below refuses it.
    const std::string_view hash = std::string_view(*fingerprint).substr(std::min(fingerprint->size(), kPrefix.size()));
    // The padding sign "=" is refused along with other characters, because a pinned key has to be
    // written the way the handshake writes it to compare equal. The cast to unsigned char is
    // needed since isalnum is undefined for negative values.
    const bool base64 = !hash.empty() && std::all_of(hash.begin(), hash.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
    });
    if (!fingerprint->starts_with(kPrefix) || !base64)
        return std::unexpected(AppError::custom(core::say("remote.bad_fingerprint", "主机指纹格式不正确: {fingerprint}", {*fingerprint})));
    return {};
}

}  // namespace

// The row and the JSON form. The columns of later migrations are read leniently.
constexpr auto fields_of(const RemoteHost*) {
    using H = RemoteHost;
    using database::sql::column;
    return std::tuple{column("id", &H::id), column("alias", &H::alias), column("hostname", &H::hostname),
                      column("port", &H::port).read_with<port_column>(), column("username", &H::username),
                      column("auth_method", &H::auth_method), column("private_key_path", &H::private_key_path),
                      column("known_host_fingerprint", &H::known_host_fingerprint),
                      column("remote_claude_path", &H::remote_claude_path),
                      column("remote_claude_version", &H::remote_claude_version),
                      column("remote_home_dir", &H::remote_home_dir), column("detected_tools", &H::detected_tools),
                      column("use_tmux", &H::use_tmux), column("proxy_url", &H::proxy_url),
                      column("use_local_proxy", &H::use_local_proxy).lenient(),
                      column("tool_paths", &H::tool_paths).lenient(),
                      column("last_connected_at", &H::last_connected_at), column("created_at", &H::created_at),
                      column("updated_at", &H::updated_at)};
}

core::RecordType record_type(const RemoteHost*) { return core::record_type_of<RemoteHost>("RemoteHost"); }
nlohmann::ordered_json to_json(const RemoteHost& h) { return core::record_json(h); }

// Uses plain fields and not columns, because a workspace has no table of its own: it is built on
// demand by local_workspace or remote_workspace. The pointer parameter only selects the overload
// by type and is not read.
constexpr auto fields_of(const Workspace*) {
    using W = Workspace;
    return std::tuple{core::field("id", &W::id), core::field("display_name", &W::display_name), core::field("kind", &W::kind),
                      core::field("remote_host_id", &W::remote_host_id), core::field("status", &W::status)};
}
core::RecordType record_type(const Workspace*) { return core::record_type_of<Workspace>("Workspace"); }
nlohmann::ordered_json to_json(const Workspace& w) { return core::record_json(w); }

// The values go in by position as id, display_name, kind, remote_host_id and status. Most are
// strings, so reordering the members of Workspace would compile and quietly mix them up here and
// in remote_workspace.
Workspace local_workspace() { return {"local", "Local", "local", std::nullopt, "local"}; }

// The "remote:" prefix is what get_workspace has taken off again to find the host, so both ends
// must change together. A host "ab12" becomes workspace "remote:ab12", with the bare "ab12" kept
// in remote_host_id.
Workspace remote_workspace(const RemoteHost& host) { return {"remote:" + host.id, host.alias, "remote", host.id, "idle"}; }

Result<std::vector<RemoteHost>> list_hosts(database::Database& db) {
    auto guard = TRY(database::lock_read_conn(db.read()));
    // The statement is declared after the guard and so is destroyed before the lock is released.
    // One row that cannot be read fails the whole list; an empty table gives an empty list.
    auto stmt = TRY(guard->prepare(database::sql::select<RemoteHost>("FROM remote_hosts ORDER BY alias ASC")));
    std::vector<RemoteHost> out;
    while (TRY(stmt.step())) out.push_back(TRY(database::sql::read_row<RemoteHost>(stmt)));
    return out;
}

Result<std::optional<RemoteHost>> get_host(database::Database& db, const std::string& id) {
    auto guard = TRY(database::lock_read_conn(db.read()));
    auto stmt = TRY(guard->prepare(database::sql::select<RemoteHost>("FROM remote_hosts WHERE id = ?1")));
    TRY(stmt.bind(1, id));
    // An unknown id is a success holding an empty optional, and the error side is kept for
    // database failures. Callers have to test both layers.
    if (!TRY(stmt.step())) return std::optional<RemoteHost>();
    return std::optional<RemoteHost>(TRY(database::sql::read_row<RemoteHost>(stmt)));
}

Result<std::vector<Workspace>> list_workspaces(database::Database& db) {
    // The local workspace always comes first, ahead of the hosts in alias order. If the hosts
    // cannot be read the whole call fails, without falling back to the local entry alone.
    std::vector<Workspace> out{local_workspace()};
    for (const auto& h : TRY(list_hosts(db))) out.push_back(remote_workspace(h));
    return out;
}

Result<std::optional<Workspace>> get_workspace(database::Database& db, const std::string& id) {
    // Answered before any database access, so looking up the local workspace works even when the
    // hosts cannot be read.
    if (id == "local") return std::optional<Workspace>(local_workspace());
    const auto host_id = workspace::remote_host_id(id);
    if (!host_id) return std::optional<Workspace>();
    auto host = TRY(get_host(db, *host_id));
    if (!host) return std::optional<Workspace>();
    return std::optional<Workspace>(remote_workspace(*host));
}

// Validates before taking the lock and returns the new id. Columns the INSERT leaves out, such as
// use_tmux and created_at, get the table's defaults.
Result<std::string> create_host(database::Database& db, const CreateRemoteHostInput& in) {
    TRY(check_auth_method(in.auth_method));
    TRY(check_fingerprint(in.trusted_fingerprint));
    auto id = TRY(core::new_uuid_v4());
    // The local proxy wins over an address given with it. remote_proxy_env looks at proxy_url
    // first, so a stored address would keep it from ever reaching the tunnel.
    std::optional<std::string> proxy = in.use_local_proxy ? std::nullopt : trimmed_or_none(in.proxy_url);
    auto guard = TRY(database::lock_conn(db.main()));
    TRY(guard->execute("INSERT INTO remote_hosts (id, alias, hostname, port, username, auth_method, private_key_path, "
                       "proxy_url, use_local_proxy, known_host_fingerprint) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                       id, in.alias, in.hostname, static_cast<std::int64_t>(in.port), in.username, in.auth_method,
                       in.private_key_path, proxy, static_cast<std::int64_t>(in.use_local_proxy ? 1 : 0),
                       in.trusted_fingerprint));
    return id;
}

Result<void> update_host(database::Database& db, ssh::HostSecrets& secrets, ssh::SshConnectionPool& pool,
                         const std::string& id, const UpdateRemoteHostInput& in) {
    TRY(check_auth_method(in.auth_method));
    TRY(check_fingerprint(in.trusted_fingerprint));
    // The old row is needed for the comparison below, so it has to be read before the UPDATE
    // overwrites it.
    auto before = TRY(get_host(db, id));
    if (!before) return std::unexpected(AppError::custom(core::say("remote.host_missing", "远程主机不存在: {id}", {id})));
    // A move always counts as an account change, but not the reverse. Port 22 to 2222 sets both
    // flags; a new username alone sets only account, which drops the connection and secrets but
    // keeps the pinned key.
    const bool moved = in.hostname != before->hostname || in.port != before->port;
    const bool account = moved || in.username != before->username || in.auth_method != before->auth_method ||
                         in.private_key_path != before->private_key_path;
    {
        // The block releases the main connection before the pool and the secrets are called. In
        // the UPDATE, a moved host takes ?9 as its pin even when that is null, which clears the
        // old one; otherwise COALESCE fills the pin only if none is stored.
        auto guard = TRY(database::lock_conn(db.main()));
        auto changed = TRY(guard->execute(
            "UPDATE remote_hosts SET alias = ?2, hostname = ?3, port = ?4, username = ?5, auth_method = ?6, "
            "private_key_path = ?7, known_host_fingerprint = CASE WHEN ?8 = 1 THEN ?9 ELSE COALESCE(known_host_fingerprint, ?9) END, "
            "updated_at = datetime('now', 'localtime') WHERE id = ?1",
            id, in.alias, in.hostname, static_cast<std::int64_t>(in.port), in.username, in.auth_method,
            in.private_key_path, static_cast<std::int64_t>(moved ? 1 : 0), in.trusted_fingerprint));
        // Catches a host deleted between the read above and this write, before its connection or
        // secrets are touched.
        if (changed == 0) return std::unexpected(AppError::custom(core::say("remote.host_missing", "远程主机不存在: {id}", {id})));
    }
    if (account) {
        // The pool would otherwise keep (and reconnect) the old account's connection.
        pool.disconnect(id);
        // Only logged, because the new settings are already saved and returning an error would
        // make the edit look undone.
        if (auto forgot = secrets.forget(id); !forgot)
            core::log::warn(kHostsLog, "[remote-host] {} 的记住的凭据未能清除: {}", id, forgot.error());
    }
    return {};
}

Result<void> set_proxy_mode(database::Database& db, const std::string& id, const std::string& mode,
                            const std::optional<std::string>& proxy_url) {
    if (mode != "direct" && mode != "url" && mode != "local")
        return std::unexpected(AppError::custom(core::say("remote.bad_proxy_mode", "无效的代理模式: {mode}", {mode})));
    // Both proxy columns are written in every mode, so no trace of the previous mode survives:
    // "direct" stores null and 0, "url" the address and 0, "local" null and 1. A blank address in
    // "url" mode stores the same as "direct".
    std::optional<std::string> url = mode == "url" ? trimmed_or_none(proxy_url) : std::nullopt;
    auto guard = TRY(database::lock_conn(db.main()));
    auto changed = TRY(guard->execute("UPDATE remote_hosts SET proxy_url = ?2, use_local_proxy = ?3, updated_at = "
                                      "datetime('now', 'localtime') WHERE id = ?1",
                                      id, url, static_cast<std::int64_t>(mode == "local" ? 1 : 0)));
    // An UPDATE that matches no row is not an SQL error, so the row count is what reveals an
    // unknown id.
    if (changed == 0) return std::unexpected(AppError::custom(core::say("remote.host_missing", "远程主机不存在: {id}", {id})));
    return {};
}

Result<void> set_use_tmux(database::Database& db, const std::string& id, bool use_tmux) {
    auto guard = TRY(database::lock_conn(db.main()));
    auto changed = TRY(guard->execute(
        "UPDATE remote_hosts SET use_tmux = ?2, updated_at = datetime('now', 'localtime') WHERE id = ?1", id,
        static_cast<std::int64_t>(use_tmux ? 1 : 0)));
    if (changed == 0) return std::unexpected(AppError::custom(core::say("remote.host_missing", "远程主机不存在: {id}", {id})));
    return {};
}

Result<void> set_tool_path(database::Database& db, ssh::SshConnectionPool& pool, const std::string& host_id,
                           const std::string& tool, const std::optional<std::string>& path) {
    auto p = path ? core::trim(*path) : std::string();
    if (!p.empty() && !p.starts_with("/"))
        return std::unexpected(AppError::custom(core::say("remote.path_not_absolute", "请填写远端的绝对路径（以 / 开头），当前填的是：{path}", {p})));
    // The column holds the paths of all tools in one JSON object, so the map is read, changed in
    // one entry and written back whole. The other tools' entries must survive this.
    auto paths = TRY(database::get_remote_host_tool_paths(db.main(), host_id));
    if (p.empty()) {
        paths.erase(tool);
    } else {
        paths[tool] = p;
    }
    std::optional<std::string> value;
    // When the last override is removed, value stays empty and the column becomes null instead of
    // an empty object.
    if (!paths.empty()) value = core::dump_json(nlohmann::json(paths));
    {
        auto guard = TRY(database::lock_conn(db.main()));
        TRY(guard->execute(
            "UPDATE remote_hosts SET tool_paths = ?2, updated_at = datetime('now', 'localtime') WHERE id = ?1", host_id,
            value));
    }
    // Has to follow the write: dropped earlier, the cache could be refilled from the old paths by
    // a probe running in between.
    pool.invalidate_env(host_id);
    return {};
}

Result<std::map<std::string, std::string>> remote_proxy_env(ssh::SshConnectionPool& pool, database::Database& db,
                                                            const std::string& host_id) {
    std::map<std::string, std::string> env;
    auto host = TRY(get_host(db, host_id));
    // An unknown host gives the same empty map as a direct connection, not an error.
    if (!host) return env;
    std::string value;
    if (auto url = trimmed_or_none(host->proxy_url)) {
        value = *url;
    } else if (host->use_local_proxy) {
        // The tunnel belongs to the live connection, so its port is known only while the host is
        // connected. Without it the command runs direct, with a warning, and does not fail.
        auto conn = pool.get_connection(host_id);
        if (!conn || !conn->proxy_tunnel_port) {
            core::log::warn(kHostsLog, "[remote-proxy] {} 启用了本地代理但反向隧道未就绪，本次远程直连", host_id);
            return env;
        }
        // The loopback address is the remote host's own, where the reverse tunnel listens. A
        // tunnel port of 41000 gives commands there a proxy on their own port 41000.
        value = fmt::format("http://127.0.0.1:{}", *conn->proxy_tunnel_port);
    } else {
        return env;
    }
    // Programs differ in the spelling they read; curl, for one, takes http_proxy in lower case
    // only. Hence both cases carry the same value.
    for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"})
        env[name] = value;
    return env;
}

Result<void> delete_host(const std::shared_ptr<database::Database>& db, ssh::SshConnectionPool& pool,
                         const std::string& id) {
    // Comes before the row is deleted, so that no pooled connection outlives its host record.
    pool.disconnect(id);
    // The first test is for a failed read, the second for a missing row. The result of forget is
    // dropped on purpose, so a failure there does not keep the row from being deleted.
    if (auto host = get_host(*db, id); host && *host) (void)ssh::HostSecrets::open(db).forget(id);
    auto guard = TRY(database::lock_conn(db->main()));
    TRY(guard->execute("DELETE FROM remote_hosts WHERE id = ?1", id));
    return {};
}

std::string local_proxy_target(database::Database& db) {
    const auto proxy = proxies::read_proxy_settings(database::all_settings_or_empty(database::get_all_settings(db, db.read())));
    return fmt::format("{}:{}", proxy.host, proxy.port);
}

}  // namespace tarnlex::remote
