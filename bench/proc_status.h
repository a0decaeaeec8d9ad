#pragma once
// One field of a process's /proc status in KiB ("VmRSS:", "VmHWM:"), 0 when unknown; pid 0 is
// this process. Every benchmark that reports memory reads it here.
#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace tarnlex::bench {

inline long status_kib(pid_t pid, std::string_view field) {
    std::ifstream in(pid > 0 ? "/proc/" + std::to_string(pid) + "/status" : std::string("/proc/self/status"));
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field)) return std::atol(line.c_str() + field.size());
    return 0;
}

}  // namespace tarnlex::bench
