#pragma once
// A process's line in /proc/<pid>/stat: the fields the application reads, from one parser.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnlex::core {

struct ProcStat {
    std::string comm;
    char state = '?';
    pid_t ppid = 0;
    unsigned long flags = 0;
    std::uint64_t start_time = 0;  // clock ticks after boot: equal only for the same process
};

// "pid (comm) state ppid ... flags(9) ... starttime(22)"; comm may hold blanks and parentheses,
// so the fields are counted from the last ')'. None when the line is cut short.
std::optional<ProcStat> parse_proc_stat(std::string_view text);
// The process's line now; none when it is gone.
std::optional<ProcStat> read_proc_stat(pid_t pid);

}  // namespace tarnlex::core
