#pragma once
// Memory figures of this machine, or of the cgroup the process runs in when that is tighter:
// commit (memory plus swap), physical memory, and the pressure levels "normal", "severe" and
// "critical". Read from /proc and /sys only; keeps no state, callable from any thread.
#include <cstdint>
#include <optional>
#include <string>

namespace tarnlex::memory_reclaim {

struct MemoryStatus {
    std::uint64_t available_commit = 0;  // bytes: available memory plus free swap
    std::uint64_t commit_limit = 0;      // bytes: memory plus swap
    std::uint64_t total_physical = 0;
    std::uint64_t available_physical = 0;
    // "full avg10" of the memory pressure stall information, when the kernel offers it.
    std::optional<double> stall_full_avg10;
};

// The texts a reading is made of; an empty optional is a file that could not be read.
struct MemorySources {
    std::optional<std::string> meminfo;         // /proc/meminfo
    std::optional<std::string> cgroup_max;      // memory.max of the process's cgroup
    std::optional<std::string> cgroup_current;  // memory.current
    std::optional<std::string> swap_max;        // memory.swap.max
    std::optional<std::string> swap_current;    // memory.swap.current
    std::optional<std::string> pressure;        // the cgroup's memory.pressure, else /proc/pressure/memory

    // The texts of this process, now.
    static MemorySources of_process();
};

std::optional<MemoryStatus> read_memory_status(const MemorySources& sources);
std::optional<MemoryStatus> read_memory_status();

// The level by commit alone: a = available commit in bytes, r = a ÷ limit.
std::string pressure_level(std::uint64_t available_commit, double ratio);
// The level of a reading: by commit, raised by the stall figure when the kernel reports one.
std::string pressure_level(const MemoryStatus& status);

// "full avg10=" of a pressure file, or none.
std::optional<double> stall_full_avg10(const std::string& pressure_text);

}  // namespace tarnlex::memory_reclaim
