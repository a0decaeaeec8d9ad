#pragma once
// One field of a process's /proc status in KiB ("VmRSS:", "VmHWM:"), or of its smaps_rollup
// ("Pss:"), 0 when unknown; pid 0 is this process. Every benchmark that reports memory reads it here.
#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace tarnlex::bench {

inline long proc_field_kib(pid_t pid, std::string_view file, std::string_view field) {
    std::ifstream in((pid > 0 ? "/proc/" + std::to_string(pid) : std::string("/proc/self")) + "/" + std::string(file));
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field)) return std::atol(line.c_str() + field.size());
    return 0;
}

inline long status_kib(pid_t pid, std::string_view field) { return proc_field_kib(pid, "status", field); }

// Proportional set size: shared pages split among the processes that map them.
inline long pss_kib(pid_t pid) { return proc_field_kib(pid, "smaps_rollup", "Pss:"); }

}  // namespace tarnlex::bench
