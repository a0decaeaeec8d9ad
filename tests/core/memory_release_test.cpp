// Freed memory goes back to the system once enough of it lies unused.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/memory_release.h"

namespace tarnlex::core {
namespace {

std::size_t resident_bytes() {
    std::size_t pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(MemoryRelease, WhatAWorkerFreedIsHandedBack) {
    constexpr std::size_t kBlock = 1024, kBlocks = 64 * 1024;  // 64 MiB
    // As a command that parsed a long transcript: many small blocks, all freed but the last,
    // which keeps the arena from shrinking by itself.
    void* last = nullptr;
    std::thread([&] {
        std::vector<void*> blocks;
        for (std::size_t i = 0; i < kBlocks; ++i) blocks.push_back(std::memset(std::malloc(kBlock), 1, kBlock));
        for (std::size_t i = 0; i + 1 < kBlocks; ++i) std::free(blocks[i]);
        last = blocks.back();
    }).join();
    const std::size_t before = resident_bytes();
    EXPECT_FALSE(release_freed_memory_over(SIZE_MAX)) << "under the threshold nothing is trimmed";
    EXPECT_TRUE(release_freed_memory_over(32u << 20));
    EXPECT_LT(resident_bytes() + (32u << 20), before);
    std::free(last);
}

}  // namespace
}  // namespace tarnlex::core
