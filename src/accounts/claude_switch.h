#pragma once
// Claude Code accounts across workspaces (switch, add by login, start-up repairs), and the other
// instances of the machine with the import of their profiles and logins.
// Its files in detail: docs/ARCHITECTURE.md, "Areas in detail".
//
// switch_api_profile: makes a Claude Code profile (or none) the active one of a workspace. Locally
// the four files it may change are copied to `.switching.` snapshots first and put back when a
// later step fails; on a host the previous login is archived and restored on failure.
#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "api_config/proxy_services.h"
#include "core/error.h"

namespace tarnlex::database {
class Database;
}
namespace tarnlex::ssh {
class SshConnectionPool;
}

namespace tarnlex::accounts {

// One file of a local switch: where it lies, and its snapshot (with the file's mode) when it existed.
struct SnapshotEntry {
    std::filesystem::path file;
    std::optional<std::filesystem::path> snapshot;
    mode_t mode = 0600;
};
// .credentials.json, settings.json, .claude.json and .credentials.json.official-backup, in that order.
struct SwitchSnapshot {
    std::array<SnapshotEntry, 4> entries;
};

// Local time as "%Y%m%d-%H%M%S" followed by three digits of milliseconds.
std::string switch_stamp(std::chrono::system_clock::time_point now);
// One of the four snapshot names followed by a stamp: nothing else in a folder is ours to delete.
bool is_switch_snapshot_name(std::string_view name);
// Deletes the snapshots in dir last modified more than an hour before now; errors are ignored.
void remove_stale_switch_snapshots(const std::filesystem::path& dir,
                                   std::filesystem::file_time_type now = std::filesystem::file_time_type::clock::now());
// Copies each existing file to "<file>.switching.<stamp>" (0600); "快照 {label} 失败: {e}".
Fallible<SwitchSnapshot> take_switch_snapshot(std::string_view stamp);
// Puts every file back byte for byte with its mode, removes files that did not exist before, and
// deletes the snapshots; failures are logged and the rest goes on.
void rollback_switch_snapshot(const SwitchSnapshot& snapshot);
// Restores the host's login from the archive, or removes the one written when there was none.
void rollback_remote_credentials(ssh::SshConnectionPool& pool, const std::string& host_id,
                                 const std::optional<std::string>& archive);

// The two roads of the command.
Fallible<void> switch_local_profile(database::Database& db, const std::optional<std::string>& id, bool force,
                                    const api_config::ProxyServices& proxies);
Fallible<void> switch_remote_profile(database::Database& db, ssh::SshConnectionPool& pool, const std::string& host_id,
                                     const std::optional<std::string>& id, bool force);

// The command: workspace "remote:<host>" switches that host, anything else this machine.
Fallible<void> switch_api_profile(database::Database& db, ssh::SshConnectionPool& pool,
                                  const std::optional<std::string>& id, std::string_view workspace_id, bool force,
                                  const api_config::ProxyServices& proxies);

}  // namespace tarnlex::accounts
