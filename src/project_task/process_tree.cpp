/*
 * Reads parents and start times from /proc, holds processes through pidfds, and ends a whole
 * process tree in two phases. kill_process_tree takes repeated snapshots, walks the parent links
 * breadth first from the root, and opens and stops each process whose start time still matches its
 * snapshot entry. Only when a pass adds nobody, or the passes run out, does it kill the handles it
 * gathered. The protected set is computed once at the start of that call and keeps the application
 * and its ancestors out of the walk.
 */
#include "project_task/process_tree.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/log.h"
#include "core/proc_stat.h"
#include "project_task/limits.h"
#include "project_task/store.h"

namespace tarnlex::project_task {

namespace {

// Gives -1 with errno set when the process cannot be opened. The kernel marks a pidfd
// close-on-exec, so programs started later do not inherit it.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool send_via_pidfd(int fd, int sig) { return ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0; }

}  // namespace

std::vector<pid_t> all_pids() {
    std::vector<pid_t> out;
    DIR* dir = ::opendir("/proc");
    // An unreadable /proc gives an empty list, which callers cannot tell from a system without
    // processes.
    if (!dir) return out;
    while (auto* ent = ::readdir(dir)) {
        char* end = nullptr;
        long pid = std::strtol(ent->d_name, &end, 10);
        // The whole name must be a number: "1234" is kept, while "self" leaves end at the first
        // letter and is skipped.
        if (*end == '\0' && pid > 0) out.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(dir);
    return out;
}

std::optional<ProcessEntry> read_process(pid_t pid) {
    auto stat = core::read_proc_stat(pid);
    if (!stat) return std::nullopt;
    ProcessEntry entry;
    entry.pid = pid;
    entry.ppid = stat->ppid;
    entry.start_time = stat->start_time;
    return entry;
}

std::vector<ProcessEntry> process_snapshot() {
    std::vector<ProcessEntry> out;
    // A process can end between the listing and its read and is then left out, so the result is
    // not one atomic picture.
    for (pid_t pid : all_pids())
        if (auto entry = read_process(pid)) out.push_back(*entry);
    return out;
}

std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
    auto entry = read_process(static_cast<pid_t>(pid));
    if (!entry) return std::nullopt;
    return entry->start_time;
}

// An ended process gives an empty optional, which equals no number, so the answer is false.
bool is_same_process(std::uint64_t start_time, std::uint32_t pid) { return process_start_time(pid) == start_time; }

std::set<pid_t> protected_pids() {
    std::set<pid_t> out;
    pid_t pid = ::getpid();
    out.insert(pid);
    for (int step = 0; step < limits::kAncestorSteps; ++step) {
        auto entry = read_process(pid);
        // The climb ends at a process without a visible parent, at one that has just ended, or at
        // an id already collected, which would otherwise loop.
        if (!entry || entry->ppid <= 0 || out.contains(entry->ppid)) break;
        pid = entry->ppid;
        out.insert(pid);
    }
    return out;
}

std::optional<ProcessHandle> ProcessHandle::open(pid_t pid, std::optional<std::uint64_t> start_time) {
    if (pid <= 0) return std::nullopt;
    int fd = open_pidfd(pid);
    if (fd < 0) return std::nullopt;
    // The pidfd names whatever held the id when it was opened; the start time read after it
    // proves that this is the process meant (a reuse in between would show a later time).
    auto entry = read_process(pid);
    if (!entry || (start_time && entry->start_time != *start_time)) {
        ::close(fd);
        return std::nullopt;
    }
    return ProcessHandle(fd, pid, entry->start_time);
}

// An fd of -1 marks the moved-from handle, so the descriptor is closed once; its pid and start
// time stay readable.
ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pid_(other.pid_), start_time_(other.start_time_) {}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
    // Without this check a self-move would close the descriptor it is about to keep.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        pid_ = other.pid_;
        start_time_ = other.start_time_;
    }
    return *this;
}

ProcessHandle::~ProcessHandle() {
    if (fd_ >= 0) ::close(fd_);
}

bool ProcessHandle::signal(int sig) const { return fd_ >= 0 && send_via_pidfd(fd_, sig); }

bool ProcessHandle::wait_exit(std::chrono::milliseconds limit) const {
    if (fd_ < 0) return true;
    pollfd p{fd_, POLLIN, 0};
    // The deadline is fixed once, so interruptions do not lengthen the wait: with a limit of 500
    // ms and a signal after 200, the next poll gets about 300.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A pidfd turns readable when its process ends. The clamp to 0 matters because poll takes
        // a negative timeout as waiting forever.
        int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

void kill_process_tree(const ProcessHandle& root) {
    const auto protected_ids = protected_pids();
    if (protected_ids.contains(root.pid())) return;
    std::map<pid_t, ProcessHandle> members;
    // Stop the tree first: a stopped process forks no new member, and its children keep their
    // parent link until the end (a killed parent's children would be handed to init).
    for (int pass = 0; pass < limits::kTreeFreezePasses; ++pass) {
        std::multimap<pid_t, ProcessEntry> children;
        std::map<pid_t, std::uint64_t> start_of;
        for (const auto& e : process_snapshot()) {
            children.emplace(e.ppid, e);
            start_of[e.pid] = e.start_time;
        }
        bool found_new = false;
        std::vector<std::pair<pid_t, std::uint64_t>> queue{{root.pid(), root.start_time()}};
        for (std::size_t i = 0; i < queue.size(); ++i) {
            // Copied out, because emplace_back below may reallocate the queue and leave a
            // reference dangling.
            const auto [pid, start] = queue[i];
            if (start_of.find(pid) == start_of.end() || start_of[pid] != start) continue;  // gone or reused
            // A known member is not stopped again, but its children are still walked. Say pass 1
            // stops 10 and its child 11, and 11 had forked 12 just after the snapshot: pass 2
            // reaches 12 through 11, and pass 3 finds nobody new and ends the loop.
            if (!members.contains(pid)) {
                auto handle = ProcessHandle::open(pid, start);
                if (!handle) continue;
                handle->signal(SIGSTOP);
                members.emplace(pid, std::move(*handle));
                found_new = true;
            }
            auto [from, to] = children.equal_range(pid);
            for (auto it = from; it != to; ++it)
                if (!protected_ids.contains(it->second.pid)) queue.emplace_back(it->second.pid, it->second.start_time);
        }
        if (!found_new) break;
    }
    // SIGKILL also ends a stopped process, so no SIGCONT is needed first, and a failed kill does
    // not keep the rest from being killed.
    for (const auto& [pid, handle] : members) {
        if (!handle.signal(SIGKILL)) core::log::debug(kLogTarget, "kill pid={} 失败: {}", pid, std::strerror(errno));
    }
    core::log::debug(kLogTarget, "进程树已终止 pid={} ({} 个进程)", root.pid(), members.size());
}

bool wait_process_exit(const ProcessHandle& process, std::chrono::milliseconds limit) {
    if (process.wait_exit(limit)) return true;
    core::log::warn(kLogTarget, "[project_task] 等待进程 {} 退出超时，继续重启", process.pid());
    return false;
}

}  // namespace tarnlex::project_task
