#pragma once
// Area `src/pty/` in full (docs/ARCHITECTURE.md has one line per area): Terminal sessions
// (namespace `tarnlex::pty`; the host protocol and client in `pty::rpc`, the PTY children in
// `pty::manager`, the screen model's cells in `pty::screen`, the host in `pty::host`, limits in
// `pty::limits`). The `PtyBackend` interface (`pty_backend.h`; thread-safe calls; the two long
// waits `read_later` and `exit_status_later` answer through a callback from any thread, with
// blocking `read`/`exit_status` built on them; the rest may block briefly, so run them on worker
// threads; read deadlines on one timer thread, `deadlines.h`) with `InProcessBackend`
// (`in_process_backend.h`) and `RpcBackend` (`rpc_backend.h`); the PTY child (`pty_process.h`:
// `forkpty` + `execve` from one long-lived spawner thread so `PR_SET_PDEATHSIG` holds, own
// session, kill = SIGKILL to the group and every process of the session, a reader that drains each
// burst before handing it on (one hand-over per burst of up to `kHostReadChunk`, not per read), a
// writer draining a capped input queue on the non-blocking master, and a reaper thread); the
// output broadcast (`output_broadcast.h`); the PTY host protocol (`protocol.h`, msgpack-cxx kept
// in `protocol.cpp`), frames (`frame_io.h`), the endpoint socket in the 0700 folder
// `$XDG_RUNTIME_DIR/tarnlex` (else `/tmp/tarnlex-<uid>`) with the same-uid `SO_PEERCRED` check on
// both ends (`endpoint.h`); the client with its supervisor and reconnection (`rpc_client.h`); the
// screen model for snapshots and screen text (`terminal_screen.h`: our own DEC/ANSI parser,
// `vt_parser.h`, a state table for escapes with runs of printable bytes found by an SSE2 scan and
// written a run at a time; cells and the row ring in `screen_cells.h`, so a full-screen scroll
// moves an index, and each row's written extent, so erasing, trimming into the scroll-back and
// copying rows stop where the row was last written; rows of plain ASCII under the default pen are
// kept as text a byte each, written, erased and sent to the scroll-back as that text alone, their
// cells brought up to date only when read or edited otherwise; scroll-back lines kept as those
// bytes, or as characters plus pen runs; both screens, the primary kept while the alternate one is
// shown; character widths in `char_width.h`; a wrapped flag per row, so text and snapshots wrap
// where the program's output did; held to the page's own emulator (xterm.js as `@xterm/headless`,
// a front-end dev dependency run by node from `tests/pty/xterm_compare.mjs`) on generated streams,
// snapshots replayed there too, and to libvterm's screen layer, a test-only dependency, where it
// agrees with xterm and xterm.js); the host itself (`host/`: session ring, sessions with the
// screen model on its own thread behind the ring, parsing the bytes where they lie and woken once
// a megabyte (or a quarter of the ring) waits — snapshots, resizes and resets ask it to read every
// byte so far and wait for it, the reader asks it too and waits rather than overwrite unread bytes
// — and the server, whose connection writer sends each output push from one reused buffer, its
// head apart, so nothing is allocated or copied again on the way out); the start-up choice
// `connect_pty_backend` (`backend_choice.h`); the checks before a spawn, naming a missing folder
// or program (`spawn_precheck.h`). Limits in `limits.h`.
//
// Terminal sessions: owns every local pseudo-terminal, inside the application or in the PTY host,
// behind the one PtyBackend interface. Output stays raw bytes end to end (never decoded to text
// on the way); nothing outside this folder touches a PTY file descriptor or the host's socket.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "pty/output_broadcast.h"

namespace tarnlex::pty {

// What spawn takes; kept by a session for restart.
struct SpawnParams {
    std::string file;
    std::vector<std::string> args;
    std::uint16_t cols = 80;
    std::uint16_t rows = 24;
    std::optional<std::string> cwd;
    std::map<std::string, std::string> env;  // added over the child's inherited environment
    std::optional<std::string> session_id;
};

struct PtySnapshot {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    Bytes data;  // terminal output that rebuilds the screen in a cols x rows parser
    // Bytes of output since the spawn that the screen holds: whoever rebuilds the screen from
    // `data` reads on from here (resume_at), so nothing shows twice and nothing is skipped.
    std::uint64_t offset = 0;
};

using Duration = std::chrono::nanoseconds;
using ActiveTerminal = std::pair<std::uint32_t, std::optional<std::string>>;

using ReadDone = std::function<void(Fallible<Bytes>)>;
using ExitDone = std::function<void(Fallible<std::uint32_t>)>;

// Fourteen operations, callable from any thread at once. The two waits that can last (read up to
// 30 s, exit_status until the process ends) answer later through a callback, from any thread,
// so they hold no thread while they wait; the others may block briefly on I/O, so callers run
// them on worker threads, never on a UI or event-loop thread. Errors are plain texts passed on
// unchanged.
class PtyBackend {
public:
    virtual ~PtyBackend() = default;

    virtual Fallible<std::uint32_t> spawn(const SpawnParams& params) = 0;
    virtual Fallible<void> write(std::uint32_t id, const std::string& data) = 0;
    // `done` is called exactly once, possibly before read_later returns.
    virtual void read_later(std::uint32_t id, ReadDone done) = 0;
    virtual Fallible<void> resize(std::uint32_t id, std::uint16_t cols, std::uint16_t rows) = 0;
    virtual Fallible<void> kill(std::uint32_t id) = 0;
    // `done` is called exactly once, possibly before exit_status_later returns.
    virtual void exit_status_later(std::uint32_t id, ExitDone done) = 0;
    virtual std::vector<ActiveTerminal> list_active() = 0;
    virtual Fallible<std::uint32_t> restart(std::uint32_t id);
    virtual Fallible<PtySnapshot> snapshot(std::uint32_t id, bool include_history);
    // Reads go on from output offset `offset` (a snapshot's): unread output before it is dropped,
    // and so is output before it that is still on its way; reads still waiting end empty, since
    // they were made for a screen that is gone.
    virtual Fallible<void> resume_at(std::uint32_t id, std::uint64_t offset);
    virtual Fallible<void> reset_screen(std::uint32_t id);
    virtual Fallible<std::shared_ptr<OutputSubscription>> subscribe_output(std::uint32_t id) = 0;
    virtual Fallible<Duration> idle_for(std::uint32_t id) = 0;
    virtual Fallible<std::uint32_t> os_pid(std::uint32_t id) = 0;

    // The same waits holding the calling thread, for worker threads and tests.
    Fallible<Bytes> read(std::uint32_t id);
    Fallible<std::uint32_t> exit_status(std::uint32_t id);
};

// A screen of this size is refused before anything is allocated for it, by either back end.
Fallible<void> check_screen_size(std::uint16_t cols, std::uint16_t rows);

// Events this area emits to all windows: name and JSON text of the payload. Wired by set-up.
using EmitFn = std::function<void(const std::string& event, const std::string& payload_json)>;

}  // namespace tarnlex::pty
