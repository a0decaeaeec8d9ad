#pragma once
// Processes named safely: a process is its id together with its start time (from /proc), held
// through a pidfd, so a signal never reaches a newer process that reused the id. The tree of a
// process is followed by parent links; the application and its ancestors are never signalled.
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <sys/types.h>
#include <vector>

namespace tarnlex::project_task {

struct ProcessEntry {
    pid_t pid = 0;
    pid_t ppid = 0;
    std::uint64_t start_time = 0;  // clock ticks after boot: equal only for the same process
};

// The ids of every process of the system at this moment (the numeric entries of /proc), in
// /proc order.
std::vector<pid_t> all_pids();
// The process's parent and start time, or none when there is no such process.
std::optional<ProcessEntry> read_process(pid_t pid);
// Every process of the system at this moment.
std::vector<ProcessEntry> process_snapshot();

std::optional<std::uint64_t> process_start_time(std::uint32_t pid);
// True when the id still names the process that started at `start_time`.
bool is_same_process(std::uint64_t start_time, std::uint32_t pid);

// The application's own process and its ancestors, at most limits::kAncestorSteps links up.
std::set<pid_t> protected_pids();

// One process held by a pidfd; signals and waits reach that process or nothing.
class ProcessHandle {
public:
    // None when the process is gone, cannot be opened, or (with `start_time`) is not the one
    // that started then.
    static std::optional<ProcessHandle> open(pid_t pid, std::optional<std::uint64_t> start_time = std::nullopt);
    ProcessHandle(ProcessHandle&& other) noexcept;
    ProcessHandle& operator=(ProcessHandle&& other) noexcept;
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;
    ~ProcessHandle();

    pid_t pid() const { return pid_; }
    std::uint64_t start_time() const { return start_time_; }
    bool signal(int sig) const;
    // True once the process has ended (a zombie has ended); false when `limit` passed first.
    bool wait_exit(std::chrono::milliseconds limit) const;

private:
    ProcessHandle(int fd, pid_t pid, std::uint64_t start_time) : fd_(fd), pid_(pid), start_time_(start_time) {}
    int fd_ = -1;
    pid_t pid_ = 0;
    std::uint64_t start_time_ = 0;
};

// Stops the process and every descendant (walking again until no new one appears, so nothing
// forks away meanwhile), then kills them all. Protected processes are left alone. Never fails.
void kill_process_tree(const ProcessHandle& root);
// Waits until the process is gone or the limit passed (logged); answers whether it is gone.
bool wait_process_exit(const ProcessHandle& process, std::chrono::milliseconds limit);

}  // namespace tarnlex::project_task
