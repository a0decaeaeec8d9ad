#pragma once
// One child on a fresh pseudo-terminal (forkpty + exec), in its own session so that ending it
// ends everything it started, with PR_SET_PDEATHSIG tying it to this process. One reader thread
// hands output on; one writer thread feeds queued input without blocking anyone who writes; one
// waiter thread reaps the child. Both backends build on this.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "core/error.h"

namespace tarnlex::pty::manager {

struct PtyChildSpec {
    std::string file;
    std::vector<std::string> args;
    std::optional<std::string> cwd;
    std::map<std::string, std::string> env;  // over the inherited environment
    std::vector<std::string> env_remove;     // taken out of the inherited environment first
    std::uint16_t cols = 80;
    std::uint16_t rows = 24;
    std::size_t read_chunk = 4096;
    std::string reader_name;  // thread name, at most 15 characters are kept
};

struct PtyHooks {
    // Called on the reader thread for every read; false stops the reader.
    std::function<bool(const std::uint8_t* data, std::size_t size)> on_output;
    // Called once when output ends: "EOF", or the text of the read error.
    std::function<void(const std::string& reason)> on_end;
    // Called once with the exit code after the child is reaped and its output read.
    std::function<void(int code)> on_exit;
};

// The environment a child gets: the application's child environment without the names of
// `remove`, with the entries of `env` on top. Entries with an empty name, or a NUL in name or value, are skipped with a warning.
std::map<std::string, std::string> child_env_with(const std::map<std::string, std::string>& env,
                                                  const std::vector<std::string>& remove = {});

// Ends every process of the session led by `leader` (the child and what it started). Once the
// leader is reaped its id can name a later session: `started_by` (clock ticks since boot, as in
// /proc/<pid>/stat) then spares what started after that moment.
void kill_session(pid_t leader, std::optional<unsigned long long> started_by = std::nullopt);
// Clock ticks since boot now, on the clock of a process's start time in /proc/<pid>/stat.
unsigned long long boot_ticks_now();

class PtyProcess {
public:
    static Fallible<std::unique_ptr<PtyProcess>> start(const PtyChildSpec& spec, PtyHooks hooks);
    // Kills what is left of the session (the job's kill-on-close), then stops both threads.
    ~PtyProcess();
    PtyProcess(const PtyProcess&) = delete;
    PtyProcess& operator=(const PtyProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Queues input for the terminal and returns at once. Refused whole when the queue would
    // pass its cap (the program reads nothing), or once the terminal stopped taking input.
    Fallible<void> write(const std::uint8_t* data, std::size_t size);
    Fallible<void> resize(std::uint16_t cols, std::uint16_t rows);
    // Ends the session with SIGKILL; the exit is then reported as code 1.
    void terminate();
    std::optional<int> exit_code();
    // True once the child has been reaped: its pid may then name another process.
    bool reaped();
    // Calls `done` with the exit code once the child has been reaped: at once when it already
    // was, else on the waiter thread (which must not free this process from there).
    void when_exited(std::function<void(int code)> done);

private:
    PtyProcess() = default;
    void reader_loop(std::size_t chunk, std::string name);
    void writer_loop();
    void waiter_loop();

    int master_ = -1;
    int stop_fd_ = -1;  // eventfd that wakes the reader for shutdown
    std::atomic<bool> stop_requested_{false};  // seen by a reader that never waits (endless output)
    pid_t pid_ = -1;
    PtyHooks hooks_;
    std::mutex write_mu_;  // the input queue
    std::condition_variable write_cv_;
    std::deque<std::vector<std::uint8_t>> write_queue_;
    std::size_t write_queued_ = 0;  // bytes in write_queue_ not yet written
    std::size_t write_pos_ = 0;     // bytes of the front block already written
    std::optional<std::string> write_error_;
    bool write_stop_ = false;
    std::mutex mu_;
    std::condition_variable cv_;
    bool output_ended_ = false;
    bool killed_ = false;
    bool reaped_ = false;
    unsigned long long reaped_at_ = 0;  // boot ticks at the reap: later processes are not ours
    std::optional<int> exit_code_;
    std::vector<std::function<void(int)>> exit_waiters_;
    std::thread reader_;
    std::thread writer_;
    std::thread waiter_;
};

}  // namespace tarnlex::pty::manager
