#include "memory_reclaim/commit.h"

#include "memory_reclaim/limits.h"

namespace tarnlex::memory_reclaim {

void to_json(nlohmann::ordered_json& j, const MemoryInfo& m) {
    j = {{"available_memory", m.available_memory}, {"total_memory", m.total_memory}, {"usage_percent", m.usage_percent}};
}

void to_json(nlohmann::ordered_json& j, const CommitStatus& c) {
    j = {{"available_commit_mb", c.available_commit_mb},
         {"total_commit_mb", c.total_commit_mb},
         {"available_phys_mb", c.available_phys_mb},
         {"total_phys_mb", c.total_phys_mb},
         {"ratio", c.ratio},
         {"level", c.level}};
}

MemoryInfo memory_info(const std::optional<MemoryStatus>& status) {
    MemoryInfo m;
    if (!status || status->total_physical == 0) return m;
    const std::uint64_t total = status->total_physical;
    const std::uint64_t used = status->available_physical > total ? total : total - status->available_physical;
    m.total_memory = total;
    m.available_memory = total - used;
    m.usage_percent = static_cast<double>(used) / static_cast<double>(total) * 100.0;
    return m;
}

MemoryInfo get_memory_info() { return memory_info(read_memory_status()); }

std::optional<CommitStatus> commit_status(const std::optional<MemoryStatus>& status) {
    if (!status || status->commit_limit == 0) return std::nullopt;
    CommitStatus c;
    c.ratio = static_cast<double>(status->available_commit) / static_cast<double>(status->commit_limit);
    c.level = pressure_level(*status);
    c.available_commit_mb = status->available_commit / limits::kMiB;
    c.total_commit_mb = status->commit_limit / limits::kMiB;
    c.available_phys_mb = status->available_physical / limits::kMiB;
    c.total_phys_mb = status->total_physical / limits::kMiB;
    return c;
}

std::optional<CommitStatus> get_commit_status() { return commit_status(read_memory_status()); }

}  // namespace tarnlex::memory_reclaim
