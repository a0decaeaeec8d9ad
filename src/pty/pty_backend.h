#pragma once
// Terminal sessions, in process or in the PTY host, with their screen model; the one place that
// forks a child on a pseudo-terminal.
// Its files in detail: docs/ARCHITECTURE.md, "Areas in detail".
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
