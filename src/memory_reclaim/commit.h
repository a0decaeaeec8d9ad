#pragma once
// The records the front-end reads about memory: physical use, and commit with its level.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "memory_reclaim/memory_status.h"

namespace tarnlex::memory_reclaim {

struct MemoryInfo {
    std::uint64_t available_memory = 0;
    std::uint64_t total_memory = 0;
    double usage_percent = 0;
};
nlohmann::ordered_json to_json(const MemoryInfo& m);

struct CommitStatus {
    std::uint64_t available_commit_mb = 0;
    std::uint64_t total_commit_mb = 0;
    std::uint64_t available_phys_mb = 0;
    std::uint64_t total_phys_mb = 0;
    double ratio = 0;
    std::string level;
};
nlohmann::ordered_json to_json(const CommitStatus& c);

// Zeros when the status cannot be read; never fails.
MemoryInfo memory_info(const std::optional<MemoryStatus>& status);
MemoryInfo get_memory_info();
// None when the status cannot be read or its limit is 0.
std::optional<CommitStatus> commit_status(const std::optional<MemoryStatus>& status);
std::optional<CommitStatus> get_commit_status();

}  // namespace tarnlex::memory_reclaim
