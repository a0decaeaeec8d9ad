#pragma once
// Terminals on remote hosts: a session channel with a pseudo-terminal per terminal, owned by its
// own channel task; everything else reaches it by id through bounded queues, so input from
// several callers is applied in the order it was queued.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "pty/output_broadcast.h"
#include "pty/screen_model.h"
#include "ssh/bounded_queue.h"
#include "ssh/connection.h"
#include "ssh/pool.h"

namespace tarnlex::pty {
class PtyBackend;
}

namespace tarnlex::ssh::remote_pty {

// Remote terminal ids shown to the phone server are shifted by this, beside the local ones.
inline constexpr std::uint32_t kPhoneIdOffset = 1'000'000;
inline constexpr std::size_t kCommandQueueCapacity = 4096;
inline constexpr std::size_t kOutputQueueCapacity = 4096;
inline constexpr std::size_t kBroadcastCapacity = 256;
inline constexpr std::chrono::seconds kReadWait{30};
// After the host's EOF, how long its exit status (which goes into the log) is awaited.
inline constexpr std::chrono::seconds kExitStatusWait{2};
// After the channel's end, how long the host is given to show its connection is still up.
inline constexpr std::chrono::seconds kHostAnswerWait{10};
// One read returns what is queued until it passes this size.
inline constexpr std::size_t kReadBatchBytes = 65'535;

inline constexpr std::string_view kUnknownId = "Unavailable remote pty id";
inline constexpr std::string_view kEof = "EOF";
// The terminal's channel ended with its connection (it died, or was disconnected): the program
// on the host may go on (inside tmux it does).
inline constexpr std::string_view kConnectionLost = "CONNECTION LOST";
inline constexpr std::string_view kReadTimeout = "read timeout";
inline constexpr std::string_view kWriteClosed = "PTY 已关闭（write_tx send 失败）";
inline constexpr std::string_view kResizeClosed = "PTY 已关闭（resize send 失败）";

struct Command {
    enum class Kind { Write, Resize, Close };
    Kind kind = Kind::Write;
    std::string bytes;
    std::uint16_t cols = 0, rows = 0;
};

// A chunk of output, or the end of the terminal with its text ("EOF", "CONNECTION LOST" or the
// write failure) and the exit status the host gave, if any; `end_offset`: where the chunk ends in
// the terminal's output.
struct Output {
    bool end = false;
    std::string bytes;
    std::uint64_t end_offset = 0;
    std::optional<int> exit_status;
};

struct RemotePtyHandle {
    std::string host_id;
    std::optional<std::string> session_id;    // the application session it belongs to
    std::optional<std::string> tmux_session;  // the tmux session it attached
    Clock::time_point started_at = Clock::now();
    std::shared_ptr<BoundedQueue<Command>> write_tx;
    std::shared_ptr<pty::OutputBroadcast> subscribers;
    std::shared_ptr<BoundedQueue<Output>> output;
    std::shared_ptr<pty::ScreenModel> screen;  // fed before the output is queued
    std::mutex read_mu;  // one reader at a time
    std::optional<std::string> end;  // an end met while a read gathered output: the next read's answer
    std::optional<int> exit_status;  // the host's, once a read met the end
    std::uint64_t resume_at = 0;  // output before this offset is in a drawn snapshot: reads skip it
    // Bumped by each snapshot: a read begun before it ends empty, handing what it took (`held`)
    // to the reader after it.
    std::atomic<std::uint64_t> turn{0};
    std::optional<Output> held;
};

struct SpawnRequest {
    std::string host_id;
    std::string command;  // empty: the login shell
    std::uint16_t cols = 80, rows = 24;
    std::optional<std::string> session_id;
    std::optional<std::string> tmux_session;
};

class RemotePtyManager {
public:
    RemotePtyManager() = default;
    // Closes every terminal and waits for the channel tasks.
    ~RemotePtyManager();
    RemotePtyManager(const RemotePtyManager&) = delete;
    RemotePtyManager& operator=(const RemotePtyManager&) = delete;

    // Opens a channel, requests the pseudo-terminal ("xterm-256color") and starts the command;
    // an id is taken only once all of that succeeded.
    Fallible<std::uint32_t> spawn(SshConnectionPool& pool, const SpawnRequest& request);

    Fallible<std::shared_ptr<RemotePtyHandle>> get_handle(std::uint32_t id) const;
    Fallible<void> write(std::uint32_t id, std::string bytes);
    Fallible<void> resize(std::uint32_t id, std::uint16_t cols, std::uint16_t rows);
    // The next chunk within `wait`; errors "EOF", "CONNECTION LOST" (or the write failure), "read
    // timeout". With `from` (where a snapshot ends), output before it is skipped from now on.
    Fallible<std::string> read(std::uint32_t id, std::chrono::milliseconds wait = kReadWait,
                               std::optional<std::uint64_t> from = std::nullopt);
    // The program's exit status as the host gave it, once a read answered the end; none before,
    // nor when the host gave none (a signal, a lost connection).
    Fallible<std::optional<int>> exit_status(std::uint32_t id);
    // The screen as the terminal's output drew it, also after its end (until it is closed). A read
    // still waiting (for a page that reloaded) ends empty: the output after the snapshot is for
    // the reader that draws it.
    Fallible<pty::PtySnapshot> snapshot(std::uint32_t id, bool include_history);
    // Removes the terminal and asks its task to close the channel; never fails.
    void close(std::uint32_t id);
    std::size_t count() const;
    std::vector<std::pair<std::uint32_t, std::shared_ptr<RemotePtyHandle>>> list() const;

private:
    mutable std::mutex mu_;
    std::map<std::uint32_t, std::shared_ptr<RemotePtyHandle>> ptys_;
    std::atomic<std::uint32_t> next_id_{0};
    struct Task {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
        std::shared_ptr<BoundedQueue<Output>> output;  // closed at destruction
    };
    std::mutex tasks_mu_;
    std::vector<Task> tasks_;
};

// Moves bytes between the channel and the queues (feeding the screen) until the terminal ends,
// and logs how it ended under `name`.
void run_channel(SessionChannel channel, std::shared_ptr<BoundedQueue<Command>> commands,
                 std::shared_ptr<BoundedQueue<Output>> output, std::shared_ptr<pty::OutputBroadcast> subscribers,
                 std::shared_ptr<pty::ScreenModel> screen, std::string name);

// The phone server's terminal ids: below 1,000,000 local terminals, from there remote ones.
Fallible<std::shared_ptr<pty::OutputSubscription>> lookup_for_remote_server(pty::PtyBackend& local,
                                                                                    RemotePtyManager& remote,
                                                                                    std::uint32_t phone_id);

}  // namespace tarnlex::ssh::remote_pty
