// tmux sessions and remote terminals: thin declarations over src/remote/ and ssh/remote_pty.h.
#include "commands/app_db.h"
#include "commands/groups.h"
#include "core/say.h"
#include "ipc/registrar.h"
#include "ipc/responder.h"
#include "pty/screen_model.h"
#include "remote/files.h"
#include "remote/hosts.h"
#include "remote/terminal.h"
#include "remote/tmux.h"

namespace tarnlex::commands {

using namespace ipc::params;
using ssh::SshConnectionPool;
using ssh::remote_pty::RemotePtyManager;
using OptStr = std::optional<std::string>;

namespace {

// The page's words for a terminal the manager does not know; the phone gateway answers its peer
// with the manager's own.
template <class T>
Fallible<T> page_words(Fallible<T> result, std::uint32_t pid) {
    // Replaces one error alone, the one equal to kUnknownId; other errors and successful results
    // go through unchanged. pid is there for the message.
    if (!result && result.error() == ssh::remote_pty::kUnknownId)
        return std::unexpected(core::say("remote.terminal_unknown", "远程终端 {id} 不存在（可能已关闭）", {std::to_string(pid)}));
    return result;
}

}  // namespace

// Commands on the host itself go through the pool, and those on a running terminal through the
// RemotePtyManager by pid. remote_pty_spawn takes both, since it opens a terminal over a
// connection.
void register_remote_terminal_commands(ipc::Registrar& reg) {
    reg.async("ensure_remote_directory", args(shared<SshConnectionPool>("pool"), str("hostId"), str("path")),
              [](SshConnectionPool& pool, const std::string& host, const std::string& path) {
                  return remote::ensure_directory(pool, host, path);
              });
    // Registered from here, so the install commands come between ensure_remote_directory and the
    // tmux commands in handler order.
    register_remote_install_commands(reg);
    // legacy is false when left out, here and in the kill command below, so a session listed with
    // legacy = true must be killed with legacy = true as well to get the same setting.
    reg.async("list_remote_tmux_sessions", args(shared<SshConnectionPool>("pool"), str("hostId"), opt_bool("legacy")),
              [](SshConnectionPool& pool, const std::string& host, std::optional<bool> legacy) {
                  return remote::list_tmux_sessions(pool, host, legacy.value_or(false));
              });
    reg.async("kill_remote_tmux_session",
              args(shared<SshConnectionPool>("pool"), str("hostId"), str("sessionName"), opt_bool("legacy")),
              [](SshConnectionPool& pool, const std::string& host, const std::string& name, std::optional<bool> legacy) {
                  return remote::kill_tmux_session(pool, host, name, legacy.value_or(false));
              });
    reg.async("kill_remote_tmux_server", args(shared<SshConnectionPool>("pool"), str("hostId")),
              [](SshConnectionPool& pool, const std::string& host) { return remote::kill_tmux_server(pool, host); });
    reg.async("check_remote_tmux_session_exists", args(shared<SshConnectionPool>("pool"), str("hostId"), str("sessionName")),
              [](SshConnectionPool& pool, const std::string& host, const std::string& name) {
                  return remote::tmux_session_exists(pool, host, name);
              });
    // Takes the database without pool or manager, so it is sync and does not reach for terminals
    // already running.
    reg.sync("set_remote_host_use_tmux", args(db(), str("id"), boolean("useTmux")),
             [](database::Database& db, const std::string& id, bool use) { return remote::set_use_tmux(db, id, use); });
    reg.async("remote_pty_spawn",
              args(shared<SshConnectionPool>("pool"), shared<RemotePtyManager>("manager"), str("hostId"), str("command"),
                   opt_str("cwd"), u16("cols"), u16("rows"), str_map("env"), opt_str("tmuxSession"), opt_str("sessionId")),
              [](SshConnectionPool& pool, RemotePtyManager& manager, const std::string& host, const std::string& command,
                 const OptStr& cwd, std::uint16_t cols, std::uint16_t rows, const std::map<std::string, std::string>& env,
                 const OptStr& tmux, const OptStr& session) {
                  // The inner braces group command, cwd, env and tmux session; size and session id
                  // stand outside them. cols and rows have the same type, so an exchange would
                  // compile: 80 by 24 is sent as 80, 24.
                  remote::SpawnArgs a{host, {command, cwd, env, tmux}, cols, rows, session};
                  return remote::spawn_terminal(pool, manager, a);
              });
    reg.async("remote_pty_write", args(shared<RemotePtyManager>("manager"), u32("pid"), str("data")),
              [](RemotePtyManager& manager, std::uint32_t pid, const std::string& data) { return page_words(manager.write(pid, data), pid); });
    reg.async("remote_pty_read", args(shared<RemotePtyManager>("manager"), u32("pid"), opt_u64("fromOffset")),
              [](RemotePtyManager& manager, std::uint32_t pid, std::optional<std::uint64_t> from) -> Fallible<ipc::Bytes> {
                  // page_words sits inside TRY, so the error that leaves the handler early already
                  // has the page's wording. A missing fromOffset is passed on empty, after the
                  // fixed wait kReadWait.
                  auto bytes = TRY(page_words(manager.read(pid, ssh::remote_pty::kReadWait, from), pid));
                  // The handler's declared answer is ipc::Bytes, so the bytes read are copied into
                  // that type.
                  return ipc::Bytes(bytes.begin(), bytes.end());
              });
    reg.async("remote_pty_snapshot", args(shared<RemotePtyManager>("manager"), u32("pid"), opt_bool("includeHistory")),
              [](RemotePtyManager& manager, std::uint32_t pid, std::optional<bool> history) -> Fallible<ipc::Bytes> {
                  // History is included unless the request says false, the reverse of the legacy
                  // flags above, which default to false.
                  auto snap = TRY(page_words(manager.snapshot(pid, history.value_or(true)), pid));
                  return pty::snapshot_body(snap);
              });
    reg.async("remote_pty_exit_status", args(shared<RemotePtyManager>("manager"), u32("pid")),
              [](RemotePtyManager& manager, std::uint32_t pid) { return page_words(manager.exit_status(pid), pid); });
    reg.async("remote_pty_list_active", args(shared<RemotePtyManager>("manager")), [](RemotePtyManager& manager) {
        // Answers with pairs of terminal id and session id, taken from the manager's list; the
        // handles themselves stay here.
        std::vector<pty::ActiveTerminal> live;
        for (const auto& [id, handle] : manager.list()) live.emplace_back(id, handle->session_id);
        return live;
    });
    // Columns first, then rows, as in remote_pty_spawn.
    reg.async("remote_pty_resize", args(shared<RemotePtyManager>("manager"), u32("pid"), u16("cols"), u16("rows")),
              [](RemotePtyManager& manager, std::uint32_t pid, std::uint16_t cols, std::uint16_t rows) {
                  return page_words(manager.resize(pid, cols, rows), pid);
              });
    // Returns nothing and does not go through page_words, so closing an unknown pid brings no
    // "unknown terminal" message to the page.
    reg.async("remote_pty_kill", args(shared<RemotePtyManager>("manager"), u32("pid")),
              [](RemotePtyManager& manager, std::uint32_t pid) { manager.close(pid); });
    reg.async("remote_pty_active_count", args(shared<RemotePtyManager>("manager")),
              [](RemotePtyManager& manager) { return manager.count(); });
}

}  // namespace tarnlex::commands
