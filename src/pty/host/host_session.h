#pragma once
// One terminal owned by the PTY host: its process, its output ring and its screen model.
// It outlives every client connection; clients are told of new output through watchers.
// Output reaches the ring first; the screen model follows on its own thread, reading from the ring.
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "pty/answer_input.h"
#include "pty/host/output_ring.h"
#include "pty/protocol.h"
#include "pty/pty_process.h"
#include "pty/request_spotter.h"
#include "pty/terminal_screen.h"

namespace tarnlex::pty::host {

// A client connection that wants to hear about new output or an exit.
class Watcher {
public:
    virtual ~Watcher() = default;
    virtual void wake() = 0;
};

class HostSession {
public:
    static Fallible<std::shared_ptr<HostSession>> start(const pty::rpc::request::Spawn& spawn, std::size_t ring_bytes,
                                                        std::function<void(const std::string& id)> on_ended);
    ~HostSession();

    const std::string& id() const { return id_; }
    std::uint32_t pid() const;
    // Queued for the terminal; refused when the program has left too much input unread.
    Fallible<void> write(const pty::rpc::Bytes& data);
    Fallible<void> resize(std::uint16_t cols, std::uint16_t rows);
    void kill();
    // The screen as output, cut to the newest scroll-back that fits `max_bytes`, with the output
    // offset it ends at.
    Fallible<pty::rpc::response::Snapshot> snapshot(bool include_history, std::size_t max_bytes);
    Fallible<void> reset_screen();
    pty::rpc::SessionInfo info();
    void add_watcher(const std::shared_ptr<Watcher>& w);
    // `w` has delivered the exit and stops watching. Once no watcher is left, the ring and the
    // screen of the ended session are freed; it stays listed, with its offsets.
    void exit_delivered(const Watcher* w);

    // What a subscriber at `cursor` gets next. The bytes from the (moved) cursor replace the
    // content of `data`, whose room is kept: the writer reuses one buffer, so nothing is
    // allocated while the reader waits for the lock.
    struct Pull {
        std::optional<pty::rpc::response::GapWarning> gap;  // cursor fell behind the ring
        std::uint64_t offset = 0;
        std::optional<int> exit_code;                       // set once everything was delivered
    };
    Pull pull(std::uint64_t cursor, std::size_t max_bytes, pty::rpc::Bytes& data);
    // A paced watcher's output from `cursor` on is not pushed yet: the ring keeps it, and the
    // program waits for room instead (none: the watcher holds nothing any more). A killed
    // session holds for nobody, so its reader can see the end.
    void hold(const Watcher* w, std::optional<std::uint64_t> cursor);

private:
    HostSession(std::string id, std::size_t ring_bytes, std::uint16_t cols, std::uint16_t rows);
    void on_output(const std::uint8_t* data, std::size_t size);
    void wake_watchers();
    void run_screen();
    // Unread output that wakes the screen model unasked.
    std::uint64_t screen_lag() const;
    // The screen model reads on until `offset`, however little waits; the caller holds `lock` on mu_.
    void want_screen_at(std::unique_lock<std::mutex>& lock, std::uint64_t offset);
    // Returns once the screen model has read every byte appended so far; the caller holds `lock` on mu_.
    void await_screen(std::unique_lock<std::mutex>& lock);

    std::string id_;
    std::mutex mu_;  // ring, offsets, exit code, watchers
    std::condition_variable progress_;
    OutputRing ring_;
    std::uint64_t screen_offset_ = 0;  // bytes of the ring the screen model has read
    std::uint64_t screen_wanted_at_ = 0;  // the screen model reads at least this far
    bool stopping_ = false;
    bool released_ = false;            // ring and screen freed after the exit was delivered
    std::mutex screen_mu_;  // taken after mu_ when both are held; the screen thread never holds both
    std::unique_ptr<pty::TerminalScreen> screen_;  // null once released
    std::uint64_t screen_fed_ = 0;  // bytes fed to screen_, under screen_mu_: where a snapshot ends
    std::uint16_t cols_, rows_;
    std::optional<int> exit_code_;
    std::vector<std::weak_ptr<Watcher>> watchers_;
    std::map<const Watcher*, std::uint64_t> holds_;  // paced watchers' cursors, under mu_
    bool killed_ = false;
    pty::RequestSpotter requests_;  // on the reader thread
    pty::AnswerInput answers_;      // the screen model's answers, sent from its thread
    std::thread screen_thread_;
    std::unique_ptr<pty::manager::PtyProcess> proc_;
};

}  // namespace tarnlex::pty::host
