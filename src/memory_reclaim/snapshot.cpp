/*
 * Walks /proc once and turns each numeric entry that is not a kernel thread into a ProcEntry,
 * filled from the entry's stat, exe, cmdline and status. Processes come and go during the walk, so
 * only stat is required: an entry without it is skipped, while another unreadable file just leaves
 * its fields at their defaults. A pid can be reused later, so an entry is identified by pid and
 * start time together, and live_start_time reads that start time afresh for comparison.
 */
#include "memory_reclaim/snapshot.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <dirent.h>
#include <unistd.h>

#include "core/proc_stat.h"
#include "memory_reclaim/proc_files.h"

namespace tarnlex::memory_reclaim {
namespace {

constexpr unsigned long kKernelThreadFlag = 0x00200000;  // PF_KTHREAD

// The exe link may be unreadable, for example for another user's process, and then the kernel's
// short name has to do. readlink writes no terminating zero, so the length comes from its result.
std::string program_name(const std::string& dir, const std::string& comm) {
    char buf[4096];
    ssize_t n = ::readlink((dir + "/exe").c_str(), buf, sizeof buf - 1);
    if (n <= 0) return comm;
    std::string exe(buf, static_cast<std::size_t>(n));
    // Linux adds this suffix once the running file has been removed or replaced: "/usr/bin/foo
    // (deleted)" still gives "foo".
    constexpr std::string_view kDeleted = " (deleted)";
    if (exe.size() > kDeleted.size() && exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
    // A program run from an anonymous memory file has no name of its own there.
    if (exe.starts_with("/memfd:")) return comm;
    auto slash = exe.rfind('/');
    std::string base = slash == std::string::npos ? exe : exe.substr(slash + 1);
    return base.empty() ? comm : base;
}

// Arguments end in a zero byte, so "a\0b\0" gives two and no empty third. An empty argument in the
// middle is kept, and empty input gives an empty list.
std::vector<std::string> split_cmdline(const std::string& raw) {
    std::vector<std::string> args;
    std::size_t at = 0;
    while (at < raw.size()) {
        auto end = raw.find('\0', at);
        if (end == std::string::npos) end = raw.size();
        args.emplace_back(raw, at, end - at);
        at = end + 1;
    }
    return args;
}

// The real user of a status text's "Uid:" line (real, effective, saved, file system).
std::optional<uid_t> real_uid(std::string_view status) {
    auto at = status.find("\nUid:");
    if (at == std::string_view::npos) return std::nullopt;
    auto rest = status.substr(at + 5);
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    uid_t uid = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), uid);
    if (ec != std::errc() || end == rest.data()) return std::nullopt;
    return uid;
}

}  // namespace

std::vector<ProcEntry> take_snapshot() {
    std::vector<ProcEntry> out;
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    while (dirent* e = ::readdir(proc)) {
        pid_t pid = 0;
        std::string_view name(e->d_name);
        auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
        // The whole name must be a positive number, which drops entries such as "self" and
        // "meminfo".
        if (ec != std::errc() || ptr != name.data() + name.size() || pid <= 0) continue;
        const std::string dir = "/proc/" + std::string(name);
        auto stat_text = read_proc_file(dir + "/stat");
        if (!stat_text) continue;  // gone meanwhile
        auto stat = core::parse_proc_stat(*stat_text);
        // Kernel threads, kthreadd among them, carry the flag; pid 2 itself is an ordinary process
        // in a pid namespace (a container).
        if (!stat || (stat->flags & kKernelThreadFlag)) continue;
        ProcEntry p;
        p.pid = pid;
        p.ppid = stat->ppid;
        p.start_time = stat->start_time;
        p.zombie = stat->state == 'Z' || stat->state == 'X';
        p.name = program_name(dir, stat->comm);
        if (auto cmdline = read_proc_file(dir + "/cmdline")) p.args = split_cmdline(*cmdline);
        if (auto status = read_proc_file(dir + "/status")) {
            p.commit_bytes = kb_field(*status, "RssAnon").value_or(0) + kb_field(*status, "VmSwap").value_or(0);
            p.working_set_bytes = kb_field(*status, "VmRSS").value_or(0);
            p.uid = real_uid(*status);
        }
        // Signal 0 delivers nothing and only tests permission. A process that has just exited
        // fails with ESRCH and so does not count as blocked.
        p.blocked = ::kill(pid, 0) != 0 && errno == EPERM;
        out.push_back(std::move(p));
    }
    ::closedir(proc);
    return out;
}

std::optional<std::uint64_t> live_start_time(pid_t pid) {
    auto stat = core::read_proc_stat(pid);
    // A zombie has already ended and only waits for its parent to collect it, so it counts as
    // gone.
    if (!stat || stat->state == 'Z' || stat->state == 'X') return std::nullopt;
    return stat->start_time;
}

}  // namespace tarnlex::memory_reclaim
