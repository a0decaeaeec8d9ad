#pragma once
// Remote hosts: their records, connecting, the terminal's shell line, git in a project on a host,
// installs, and the agent tools' sessions there.
// Its files in detail: docs/ARCHITECTURE.md, "Areas in detail".
//
// Remote host workspaces: the host records of `remote_hosts`, the workspace list, the per-host
// settings (proxy mode, tmux, tool paths) and the proxy environment of commands on a host.
// Connecting goes through the one SSH pool; nothing here touches libssh.
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "database/database.h"
#include "ssh/credentials.h"
#include "ssh/pool.h"

namespace tarnlex::remote {

struct RemoteHost {
    std::string id, alias, hostname;
    std::uint16_t port = 22;
    std::string username, auth_method;
    std::optional<std::string> private_key_path, known_host_fingerprint, remote_claude_path, remote_claude_version,
        remote_home_dir, detected_tools;
    bool use_tmux = true;
    std::optional<std::string> last_connected_at;
    std::string created_at, updated_at;
    std::optional<std::string> proxy_url;
    bool use_local_proxy = false;
    std::optional<std::string> tool_paths;
};
nlohmann::ordered_json to_json(const RemoteHost& host);

struct Workspace {
    std::string id, display_name, kind;
    std::optional<std::string> remote_host_id;
    std::string status;
};
nlohmann::ordered_json to_json(const Workspace& workspace);
Workspace local_workspace();
Workspace remote_workspace(const RemoteHost& host);

// `trusted_fingerprint`: the host key the person trusted in a test of these settings, pinned with
// the host (a connect still checks the server holds it before anything is sent).
struct CreateRemoteHostInput {
    std::string alias, hostname;
    std::uint16_t port = 22;
    std::string username, auth_method;
    std::optional<std::string> private_key_path, proxy_url;
    bool use_local_proxy = false;
    std::optional<std::string> trusted_fingerprint;
};

// Where and how a saved host connects, as an edit gives it; proxy, tmux and tool paths have their
// own setters. A key trusted in a test is pinned only where the edit leaves none pinned.
struct UpdateRemoteHostInput {
    std::string alias, hostname;
    std::uint16_t port = 22;
    std::string username, auth_method;
    std::optional<std::string> private_key_path;
    std::optional<std::string> trusted_fingerprint;
};

Result<std::vector<RemoteHost>> list_hosts(database::Database& db);
Result<std::optional<RemoteHost>> get_host(database::Database& db, const std::string& id);
Result<std::vector<Workspace>> list_workspaces(database::Database& db);
Result<std::optional<Workspace>> get_workspace(database::Database& db, const std::string& id);

Result<std::string> create_host(database::Database& db, const CreateRemoteHostInput& input);
// The pinned host key belongs to the address: a new address or port clears it, so the next connect
// asks about the key again. Any change of address, port, user or authentication ends the host's
// pooled connection and forgets its remembered password and passphrase, which were given for the
// old account; a new name alone keeps all of it.
Result<void> update_host(database::Database& db, ssh::HostSecrets& secrets, ssh::SshConnectionPool& pool,
                         const std::string& id, const UpdateRemoteHostInput& input);
Result<void> set_proxy_mode(database::Database& db, const std::string& id, const std::string& mode,
                              const std::optional<std::string>& proxy_url);
Result<void> set_use_tmux(database::Database& db, const std::string& id, bool use_tmux);
// An absolute path sets the override, a blank one removes it; the host's cached probe is dropped.
Result<void> set_tool_path(database::Database& db, ssh::SshConnectionPool& pool, const std::string& host_id,
                             const std::string& tool, const std::optional<std::string>& path);
// The six proxy variables for commands on the host, or none.
Result<std::map<std::string, std::string>> remote_proxy_env(ssh::SshConnectionPool& pool, database::Database& db,
                                                              const std::string& host_id);
// Disconnects, forgets the remembered secrets and deletes the row.
Result<void> delete_host(const std::shared_ptr<database::Database>& db, ssh::SshConnectionPool& pool, const std::string& id);

// "host:port" of the local proxy from network.proxyHost / network.proxyPort (127.0.0.1, 7890).
std::string local_proxy_target(database::Database& db);

}  // namespace tarnlex::remote
