/*
 * Builds a memory reading from kernel text files and grades it. MemorySources::of_process does the
 * file access, read_memory_status turns the texts into numbers, and pressure_level picks the level
 * from them. Machine-wide figures come first and are replaced when the cgroup leaves less. Without
 * MemTotal or MemAvailable there is no reading, while swap, cgroup and pressure data may be
 * absent.
 */
#include "memory_reclaim/memory_status.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/text.h"
#include "memory_reclaim/limits.h"
#include "memory_reclaim/proc_files.h"

namespace tarnlex::memory_reclaim {
namespace {

// A cgroup limit file: a number, or "max" (none).
std::optional<std::uint64_t> limit_value(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto t = core::trim(*text);
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // The number has to fill the trimmed text. "max" has no digits, and a number followed by
    // anything else stops early, so both count as no limit.
    if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
    return v;
}

// Stops at 0 where plain unsigned subtraction would wrap: 3 minus 5 would otherwise look like an
// enormous amount of free memory.
std::uint64_t minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// The process's cgroup v2 folder, from the "0::" line of /proc/self/cgroup.
std::optional<std::string> own_cgroup_dir() {
    auto text = read_proc_file("/proc/self/cgroup");
    if (!text) return std::nullopt;
    auto at = text->find("0::");
    if (at == std::string::npos || (at != 0 && (*text)[at - 1] != '\n')) return std::nullopt;
    auto end = text->find('\n', at);
    // Skips the three characters of "0::" and stops before the newline, so "0::/user.slice" gives
    // "/user.slice".
    std::string rel = text->substr(at + 3, end == std::string::npos ? std::string::npos : end - at - 3);
    // A path with ".." would lead out of the mount point. The root "/" becomes an empty string, so
    // appending "/memory.max" does not double the slash.
    if (rel.empty() || rel.find("..") != std::string::npos) return std::nullopt;
    return "/sys/fs/cgroup" + (rel == "/" ? std::string() : rel);
}

}  // namespace

MemorySources MemorySources::of_process() {
    MemorySources s;
    s.meminfo = read_proc_file("/proc/meminfo");
    // Without a cgroup folder the four limit texts stay empty and the reading uses machine
    // figures; pressure then comes from the machine-wide file.
    if (auto dir = own_cgroup_dir()) {
        s.cgroup_max = read_proc_file(*dir + "/memory.max");
        s.cgroup_current = read_proc_file(*dir + "/memory.current");
        s.swap_max = read_proc_file(*dir + "/memory.swap.max");
        s.swap_current = read_proc_file(*dir + "/memory.swap.current");
        s.pressure = read_proc_file(*dir + "/memory.pressure");
    }
    if (!s.pressure) s.pressure = read_proc_file("/proc/pressure/memory");
    return s;
}

std::optional<MemoryStatus> read_memory_status(const MemorySources& src) {
    if (!src.meminfo) return std::nullopt;
    auto total = kb_field(*src.meminfo, "MemTotal");
    auto available = kb_field(*src.meminfo, "MemAvailable");
    if (!total || !available) return std::nullopt;
    const std::uint64_t swap_total = kb_field(*src.meminfo, "SwapTotal").value_or(0);
    // Capping free swap here and available memory below keeps available_commit within
    // commit_limit, so the ratio cannot exceed 1.
    const std::uint64_t swap_free = std::min(kb_field(*src.meminfo, "SwapFree").value_or(0), swap_total);
    MemoryStatus s;
    s.total_physical = *total;
    s.available_physical = std::min(*available, *total);
    s.commit_limit = *total + swap_total;
    s.available_commit = s.available_physical + swap_free;

    // A memory limit on the process's cgroup is what the kernel enforces on us: when it leaves
    // less than the machine does, its figures are the true ones.
    if (auto cg_max = limit_value(src.cgroup_max); cg_max && *cg_max < *total) {
        const std::uint64_t cg_used = limit_value(src.cgroup_current).value_or(0);
        // No swap limit, or "max", means the cgroup may use all the machine's swap.
        const std::uint64_t cg_swap_limit = std::min(limit_value(src.swap_max).value_or(swap_total), swap_total);
        const std::uint64_t cg_swap_free =
            std::min(minus(cg_swap_limit, limit_value(src.swap_current).value_or(0)), swap_free);
        const std::uint64_t cg_limit = *cg_max + cg_swap_limit;
        if (cg_limit < s.commit_limit) {
            s.total_physical = *cg_max;
            // A cgroup limit reserves nothing, so what is left under it is still capped by what
            // the machine has. With a limit of 4 GiB, 3 GiB used and 10 GiB available on the
            // machine, this is 1 GiB.
            s.available_physical = std::min(minus(*cg_max, cg_used), s.available_physical);
            s.commit_limit = cg_limit;
            s.available_commit = s.available_physical + cg_swap_free;
        }
    }
    if (src.pressure) s.stall_full_avg10 = stall_full_avg10(*src.pressure);
    return s;
}

std::optional<MemoryStatus> read_memory_status() { return read_memory_status(MemorySources::of_process()); }

// Both the amount and the ratio must be low. 600 MiB of 4096 MiB is a ratio of 0.146: not
// critical, but severe. On a 64 GiB limit, 5 percent is over 3 GiB and stays normal.
std::string pressure_level(std::uint64_t a, double r) {
    if (std::isnan(r)) return "normal";
    if (a < limits::kCriticalBytes && r < limits::kCriticalRatio) return "critical";
    if (a < limits::kSevereBytes && r < limits::kSevereRatio) return "severe";
    return "normal";
}

std::string pressure_level(const MemoryStatus& s) {
    const double ratio = s.commit_limit == 0 ? std::nan("") : static_cast<double>(s.available_commit) /
                                                                   static_cast<double>(s.commit_limit);
    std::string level = pressure_level(s.available_commit, ratio);
    if (!s.stall_full_avg10) return level;
    // Stall figures can raise the level but not lower it: a stall of 12 turns "normal" into
    // "severe" and leaves "critical" as it is.
    if (*s.stall_full_avg10 >= limits::kPsiCriticalFull) return "critical";
    if (*s.stall_full_avg10 >= limits::kPsiSevereFull && level == "normal") return "severe";
    return level;
}

std::optional<double> stall_full_avg10(const std::string& text) {
    auto line = text.find("full ");
    if (line == std::string::npos || (line != 0 && text[line - 1] != '\n')) return std::nullopt;
    // Searching from the "full" line onwards passes over the avg10 of the "some" line that comes
    // before it.
    auto at = text.find("avg10=", line);
    if (at == std::string::npos) return std::nullopt;
    at += 6;
    double v = 0;
    auto end = text.find_first_of(" \n", at);
    auto [ptr, ec] = std::from_chars(text.data() + at, text.data() + (end == std::string::npos ? text.size() : end), v);
    if (ec != std::errc()) return std::nullopt;
    return v;
}

}  // namespace tarnlex::memory_reclaim
