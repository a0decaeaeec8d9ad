#pragma once
// One running chat child: its handle (pid, the locked stdin, the group kill) and the four
// threads that serve it: stdout reader, stderr reader, batch pump and exit waiter.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <variant>
#include <vector>

#include "core/child_process.h"
#include "core/error.h"
#include "headless/stream_pipes.h"

namespace tarnlex::headless {

struct ExitReport {
    std::optional<int> code;  // none when the child ended by a signal or could not be waited for
    std::vector<std::string> stderr_tail;
};

// What the stream callback receives: every batch of the process in order, then one exit report.
using StreamMessage = std::variant<Batch, ExitReport>;
using StreamCallback = std::function<void(StreamMessage&&)>;

// The child's exit as the waiter saw it, shared by the handle and the threads.
struct ChildWatch {
    pid_t pid = 0;
    std::mutex mu;
    std::condition_variable cv;
    bool exited = false;  // set before the child is reaped, so its group id is still ours
    bool reaped = false;  // set with code once the child is reaped
    std::optional<int> code;
    // Waits up to timeout; true once the child has exited.
    bool wait_exited(std::chrono::milliseconds timeout);
    // Waits up to timeout; the exit code once the child is reaped (none also when it ended by a signal).
    std::optional<int> wait_reaped(std::chrono::milliseconds timeout);
};

// Waits for the child, ends what it left in its process group (a leftover holding the pipes
// would keep the readers from their end), reaps it and records its exit code.
std::optional<int> wait_child(ChildWatch& watch);

class ClaudeProcessHandle {
public:
    ClaudeProcessHandle(std::shared_ptr<ChildWatch> watch, int stdin_fd) : watch_(std::move(watch)), stdin_fd_(stdin_fd) {}
    // The child never outlives the last reference to its handle.
    ~ClaudeProcessHandle();
    ClaudeProcessHandle(const ClaudeProcessHandle&) = delete;
    ClaudeProcessHandle& operator=(const ClaudeProcessHandle&) = delete;

    pid_t pid() const { return watch_->pid; }
    // Writes one whole line (the caller gives its "\n"); lines of concurrent writers never mix.
    Fallible<void> write_line(std::string_view line);
    // The child sees the end of its input; later writes fail.
    void close_stdin();
    // Ends the child and its process group at once, unless it has already exited.
    void kill_tree();
    bool has_exited() const;
    const std::shared_ptr<ChildWatch>& watch() const { return watch_; }

private:
    std::shared_ptr<ChildWatch> watch_;
    std::mutex stdin_mu_;
    int stdin_fd_;
};

// Starts the child with three pipes in its own session and process group, and the threads
// that feed callback. Errors are the system's text for the failed start.
Fallible<std::shared_ptr<ClaudeProcessHandle>> start_stream_process(const core::Command& command,
                                                                    std::chrono::milliseconds batch_delay,
                                                                    StreamCallback callback);

// Closes stdin, then kills the group if the child has not ended within grace; returns at once.
void graceful_stop(std::shared_ptr<ClaudeProcessHandle> handle, std::chrono::milliseconds grace);

}  // namespace tarnlex::headless
