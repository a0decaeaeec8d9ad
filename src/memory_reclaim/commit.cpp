/*
 * Turns one memory reading into the two records the front-end gets. The get_ functions take a
 * fresh reading and hand it to memory_info or commit_status, which work on their argument alone.
 * The first reports bytes of physical memory, the second whole MiB plus a pressure level.
 */
#include "memory_reclaim/commit.h"

#include "core/record_type_of.h"
#include "memory_reclaim/limits.h"

namespace tarnlex::memory_reclaim {

constexpr auto fields_of(const MemoryInfo*) {
    using R = MemoryInfo;
    return std::tuple{core::field("available_memory", &R::available_memory),
                      core::field("total_memory", &R::total_memory), core::field("usage_percent", &R::usage_percent)};
}
nlohmann::ordered_json to_json(const MemoryInfo& v) { return core::record_json(v); }
core::RecordType record_type(const MemoryInfo*) { return core::record_type_of<MemoryInfo>("MemoryInfo"); }

constexpr auto fields_of(const CommitStatus*) {
    using R = CommitStatus;
    return std::tuple{core::field("available_commit_mb", &R::available_commit_mb),
                      core::field("total_commit_mb", &R::total_commit_mb),
                      core::field("available_phys_mb", &R::available_phys_mb),
                      core::field("total_phys_mb", &R::total_phys_mb), core::field("ratio", &R::ratio),
                      core::field("level", &R::level)};
}
nlohmann::ordered_json to_json(const CommitStatus& v) { return core::record_json(v); }
core::RecordType record_type(const CommitStatus*) { return core::record_type_of<CommitStatus>("CommitStatus"); }

MemoryInfo memory_info(const std::optional<MemoryStatus>& status) {
    MemoryInfo m;
    // The zero total is caught here because the percentage below divides by it.
    if (!status || status->total_physical == 0) return m;
    const std::uint64_t total = status->total_physical;
    const std::uint64_t used = status->available_physical > total ? total : total - status->available_physical;
    m.total_memory = total;
    m.available_memory = total - used;
    // Share in use, on a scale of 0 to 100: 4 GiB available of 16 GiB makes used 12 GiB and the
    // result 75.0.
    m.usage_percent = static_cast<double>(used) / static_cast<double>(total) * 100.0;
    return m;
}

MemoryInfo get_memory_info() { return memory_info(read_memory_status()); }

std::optional<CommitStatus> commit_status(const std::optional<MemoryStatus>& status) {
    if (!status || status->commit_limit == 0) return std::nullopt;
    CommitStatus c;
    // Here the share is what is left, from 0 to 1, the opposite sense of usage_percent.
    c.ratio = static_cast<double>(status->available_commit) / static_cast<double>(status->commit_limit);
    c.level = pressure_level(*status);
    // The divisions drop any part of a MiB. The level above was taken from the exact bytes, so
    // rounding cannot shift it.
    c.available_commit_mb = status->available_commit / limits::kMiB;
    c.total_commit_mb = status->commit_limit / limits::kMiB;
    c.available_phys_mb = status->available_physical / limits::kMiB;
    c.total_phys_mb = status->total_physical / limits::kMiB;
    return c;
}

std::optional<CommitStatus> get_commit_status() { return commit_status(read_memory_status()); }

}  // namespace tarnlex::memory_reclaim
