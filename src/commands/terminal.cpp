// The pty_* commands: thin bodies over the shared PtyBackend ("manager"); only the snapshot
// header and the screen text reshape a result.
#include <nlohmann/json.hpp>

#include "commands/groups.h"
#include "ipc/registrar.h"
#include "pty/backend_choice.h"
#include "pty/pty_backend.h"
#include "pty/screen_model.h"
#include "pty/spawn_precheck.h"
#include "pty/terminal_screen.h"

namespace tarnlex::commands {

using pty::PtyBackend;

// Exposes the shared PtyBackend to the page: a terminal is started by pty_spawn, and the number
// that returns is the pid the other per-terminal commands take. Most handlers pass their arguments
// on and return the backend's result. Reading output and waiting for exit work differently: they
// hand the backend a callback that owns the pending answer, and the handler returns at once. A
// page that has drawn a snapshot continues with pty_read and an offset, so the stream is moved to
// that offset before the read is queued.
void register_terminal_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    // A lambda rather than a value, so each registration below gets its own argument declaration
    // while the name "manager" is written once.
    auto manager = [] { return shared<PtyBackend>("manager"); };

    reg.async("pty_spawn",
              args(str("file"), strs("args"), u16("cols"), u16("rows"), opt_str("cwd"), str_map("env"),
                   opt_str("sessionId"), manager()),
              [](const std::string& file, const Strings& a, std::uint16_t cols, std::uint16_t rows,
                 const std::optional<std::string>& cwd, const StringMap& env, const std::optional<std::string>& sid,
                 PtyBackend& b) -> Fallible<std::uint32_t> {
                  // Filled by position, so the order here must follow the field order of
                  // SpawnParams; cols and rows have the same type and would swap without a compile
                  // error.
                  pty::SpawnParams params{file, a, cols, rows, cwd, env, sid};
                  // TRY leaves the handler with the check's error, so a refused request never
                  // reaches spawn.
                  TRY(pty::check_spawn(params));
                  return b.spawn(params);
              });
    reg.async("pty_write", args(u32("pid"), str("data"), manager()),
              [](std::uint32_t pid, const std::string& data, PtyBackend& b) { return b.write(pid, data); });
    // The two waits that can last answer later, so they hold no thread of the blocking pool.
    // `fromOffset`: the first read after a snapshot was drawn goes on from where that snapshot ends.
    reg.async_deferred<Fallible<ipc::Bytes>>(
        "pty_read", args(u32("pid"), opt_u64("fromOffset"), manager()),
        [](ipc::Pending<Fallible<ipc::Bytes>> pending, std::uint32_t pid, std::optional<std::uint64_t> from, PtyBackend& b) {
            // The offset must be applied before the read is queued, or the read would go on from
            // the old position. If resume_at fails, the pending answer is finished with its error
            // and the handler returns, so no read is left waiting for an answer already given.
            if (from) {
                if (auto resumed = b.resume_at(pid, *from); !resumed) return std::move(pending).finish(std::unexpected(resumed.error()));
            }
            // The callback can run after this handler has returned, so it must own the pending
            // answer. Holding it through a shared pointer also keeps the lambda copyable, whatever
            // Pending itself allows. finish consumes the answer, so the callback is meant to run
            // once.
            auto answer = std::make_shared<ipc::Pending<Fallible<ipc::Bytes>>>(std::move(pending));
            b.read_later(pid, [answer](Fallible<ipc::Bytes> r) { std::move(*answer).finish(std::move(r)); });
        });
    reg.async("pty_resize", args(u32("pid"), u16("cols"), u16("rows"), manager()),
              [](std::uint32_t pid, std::uint16_t cols, std::uint16_t rows, PtyBackend& b) {
                  return b.resize(pid, cols, rows);
              });
    reg.async("pty_kill", args(u32("pid"), manager()), [](std::uint32_t pid, PtyBackend& b) { return b.kill(pid); });
    reg.async("pty_restart", args(u32("pid"), manager()),
              [](std::uint32_t pid, PtyBackend& b) { return b.restart(pid); });
    reg.async_deferred<Fallible<std::uint32_t>>(
        "pty_exit_status", args(u32("pid"), manager()),
        [](ipc::Pending<Fallible<std::uint32_t>> pending, std::uint32_t pid, PtyBackend& b) {
            // Same ownership as in pty_read: the callback keeps the pending answer alive until the
            // exit status arrives.
            auto answer = std::make_shared<ipc::Pending<Fallible<std::uint32_t>>>(std::move(pending));
            b.exit_status_later(pid, [answer](Fallible<std::uint32_t> r) { std::move(*answer).finish(std::move(r)); });
        });
    reg.async("pty_list_active", args(manager()), [](PtyBackend& b) { return b.list_active(); });
    // What the quit question tells of the running terminals.
    reg.sync("pty_terminals_outlive_quit", args(), [] { return pty::terminals_outlive_quit(); });
    reg.async("pty_snapshot", args(u32("pid"), opt_bool("includeHistory"), manager()),
              [](std::uint32_t pid, std::optional<bool> history, PtyBackend& b) -> Fallible<ipc::Bytes> {
                  // A call without includeHistory gets the history; only an explicit false leaves
                  // it out.
                  auto snap = TRY(b.snapshot(pid, history.value_or(true)));
                  return pty::snapshot_body(snap);
              });
    reg.async("pty_screen_text", args(u32("pid"), manager()), [](std::uint32_t pid, PtyBackend& b) -> Fallible<std::string> {
        // Asks for the snapshot without history. The size goes along with the data because both
        // are needed to lay the bytes out as a screen.
        auto snap = TRY(b.snapshot(pid, false));
        return pty::screen_text(snap.cols, snap.rows, snap.data);
    });
    reg.async("pty_reset_screen", args(u32("pid"), manager()),
              [](std::uint32_t pid, PtyBackend& b) { return b.reset_screen(pid); });
}

}  // namespace tarnlex::commands
