#pragma once
// Area `src/accounts/` in full (docs/ARCHITECTURE.md has one line per area): Claude Code accounts
// across workspaces (namespace `tarnlex::accounts`), above `api_config`, `workspace` and `ssh`
// (the workspace area already builds on `api_config`, so remote Claude work lives here). The
// host's Claude files as built-in path expressions and `chmod_remote_credentials`
// (`remote_claude.h`); `switch_api_profile` (`claude_switch.h`): locally the four files it may
// change are copied first to owner-only `<file>.switching.<%Y%m%d-%H%M%S%3f>` snapshots that
// remember each file's mode, every failure of the apply or the activation puts them back byte for
// byte and removes files that did not exist, and the stale clean-up deletes only those four names
// followed by a stamp and older than an hour (in `<C>` and beside `<J>`); remotely
// (`remote_switch.cpp`) an OAuth login is written after archiving the host's login to
// `.credentials.json.switch-bak.<stamp>-<tag>` under `umask 077` (three kept) and rolled back from
// the archive, or by `rm -f` when there was none; account info and auth status, local and remote
// (`account_info.h`); remote onboarding, the env clean-up and the reconciliation of a host's login
// with the profiles and the vault, push-back only when the vault is strictly fresher, then `chmod
// 600`, nothing written on an account mismatch (`remote_onboarding.h`). Adding an account by
// `claude /login` (`claude_login.h`): prepare stores the current login as a profile and moves it
// aside to owner-only side files `.credentials.json.adding-new` and `.claude.json.adding-new` (a
// left-over pair is archived as `<name>.<stamp>-<tag>`; on a host the script runs under `umask
// 077` with every path a quoted word), finalize stores or refreshes the account's profile and
// activates it, and deletes the previous credentials only when a stored profile holds that login
// (by e-mail or by the very credentials), else keeps them as `.credentials.json.replaced.<stamp>`;
// abort restores them and archives the abandoned login as `.aborted.`. The shared look-ups
// (`login_store.h`: the profile of an e-mail, whether a login is stored, the vault hand-over, the
// quota reset through `api_config::QuotaServices::reset_account_state`). Set-up stage 5
// (`login_repairs.h`, installed into `startup::SetupContext::repair_logins` by the shell, since
// startup sits below this area): the official login backup imported once, an interrupted Claude or
// Codex login undone (the `.claude.json` copy only together with the credentials), the vault
// reconciled, and `hasCompletedOnboarding`, `env.DISABLE_INSTALLATION_CHECKS` and
// `skipDangerousModePermissionPrompt` made to hold without rewriting a file that is not a JSON
// object. The other instances of the machine (`instances.h`: locations of both families, the
// listing, another instance's `api_profiles` on a read-only connection of its own, any schema)
// and the import of their profiles and logins (`instance_import.h`; commands in
// `src/commands/instances.cpp`). Limits in `limits.h`; commands in `src/commands/api_config.cpp`. Tests run a real sshd
// through `tests/support/sshd_fixture.h`.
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
