#pragma once
// A snapshot of the user-space processes of the machine from /proc: ids, parents, program
// names, command lines, memory and start times. Kernel threads are left out.
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tarnlex::memory_reclaim {

struct ProcEntry {
    pid_t pid = 0;
    pid_t ppid = 0;
    std::string name;               // the executable's file name, else the kernel's short name
    std::vector<std::string> args;  // the command line, program first
    std::uint64_t commit_bytes = 0;       // private memory: anonymous resident plus swapped out
    std::uint64_t working_set_bytes = 0;  // resident
    std::uint64_t start_time = 0;   // clock ticks after boot: tells a recycled id from the process
    bool zombie = false;
    bool blocked = false;           // this user may not signal it
    std::optional<uid_t> uid;       // its real user, none when /proc did not say
};

std::vector<ProcEntry> take_snapshot();

// The start time of a live (not zombie) process, or none when it is gone.
std::optional<std::uint64_t> live_start_time(pid_t pid);

}  // namespace tarnlex::memory_reclaim
