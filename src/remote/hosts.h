#pragma once
// Area `src/remote/` in full (docs/ARCHITECTURE.md has one line per area): Remote host workspaces
// (namespace `tarnlex::remote`), on the one SSH pool: the `remote_hosts` records, the workspace
// list, the edit of a saved host (the pin cleared with its address), proxy mode, tmux flag,
// tool-path overrides, the proxy environment of commands on a host and deletion (`hosts.h`); connecting a saved host (authentication from the row and the input,
// remembered secrets through `ssh::HostSecrets`, pin on first use, mismatch report, the two cancel
// points, the row update) and testing unsaved settings through a pool of its own (`connect.h`);
// the terminal shell line (login shell, PATH, folder, variables whose names must be plain
// identifiers, the tmux wrap on the private `-L varnhold` server) and the spawn (`terminal.h`);
// the one merged-output runner and the tmux sessions with the `varnhold-` prefix (`tmux.h`); an
// agent tool's own command line on a host (`remote_script.h`: `run_remote_script`, the program at
// the environment probe's path, the probed PATH exported, the folder entered, each part quoted, a
// 20 s limit in `limits.h`); browsing (`cd`/`pwd` and a NUL-separated name list) and the file
// commands, every user path through `ssh::quote_browsed_path` after `--` (`files.h`); git in a
// project on a host (`git.h`: one exec per git line in the folder, local git's records and
// parsers, messages and patches as Base64 on a pipe, option-like values refused before any remote
// step); installing Node.js and the agent tools with the output streamed (`install.h`); the
// agent tools' sessions on a host: titles, existence, a project's listing (`provider_sessions.h`,
// one script per question, sections parsed here, a 20 s limit each). Commands
// in `src/commands/remote_host.cpp`, `remote_terminal.cpp`, `remote_transfer.cpp`,
// `remote_git.cpp`, `remote_install.cpp`, `provider_sessions.cpp` (the remote branch).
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

struct CreateRemoteHostInput {
    std::string alias, hostname;
    std::uint16_t port = 22;
    std::string username, auth_method;
    std::optional<std::string> private_key_path, proxy_url;
    bool use_local_proxy = false;
};

// Where and how a saved host connects, as an edit gives it; proxy, tmux and tool paths have their
// own setters.
struct UpdateRemoteHostInput {
    std::string alias, hostname;
    std::uint16_t port = 22;
    std::string username, auth_method;
    std::optional<std::string> private_key_path;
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
