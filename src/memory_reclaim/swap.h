#pragma once
// Swap, the Linux form of the page file: the first active swap area of /proc/swaps, its size
// (a swap area has one size, so it is both the initial and the maximum), the free space beside
// a swap file, and advice when it is small for the memory of the machine.
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "memory_reclaim/memory_status.h"

namespace tarnlex::memory_reclaim {

struct PagefileInfo {
    bool system_managed = false;
    std::uint64_t initial_mb = 0;
    std::uint64_t maximum_mb = 0;
    std::uint64_t allocated_mb = 0;
    std::uint64_t free_disk_mb = 0;
    bool undersized = false;
    std::uint64_t suggested_initial_mb = 0;
    std::uint64_t suggested_maximum_mb = 0;
};
nlohmann::ordered_json to_json(const PagefileInfo& p);

struct SwapArea {
    std::string path;
    std::string type;  // "file" or "partition"
    std::uint64_t size_kib = 0;
};
// The first entry of a /proc/swaps text, or none when no swap is active.
std::optional<SwapArea> first_swap_area(const std::string& swaps_text);

// Free bytes available to this user in the folder, or none.
using FreeSpace = std::function<std::optional<std::uint64_t>(const std::string& folder)>;

// None without swap or without a memory reading.
std::optional<PagefileInfo> pagefile_info(const std::optional<std::string>& swaps_text,
                                          const std::optional<MemoryStatus>& status, const FreeSpace& free_space);
std::optional<PagefileInfo> get_pagefile_info();

}  // namespace tarnlex::memory_reclaim
