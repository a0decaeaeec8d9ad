#include <gtest/gtest.h>

#include "memory_reclaim/commit.h"
#include "memory_reclaim/limits.h"
#include "memory_reclaim/memory_status.h"
#include "memory_reclaim/swap.h"

namespace tarnlex::memory_reclaim {
namespace {

constexpr std::uint64_t MiB = limits::kMiB;

// All figures are in kB, as in /proc/meminfo. MemFree is fixed at 1000 kB, so a reader that took
// it in place of MemAvailable would miss the expected values.
std::string meminfo(std::uint64_t total_kb, std::uint64_t avail_kb, std::uint64_t swap_total_kb, std::uint64_t swap_free_kb) {
    return fmt::format(
        "MemTotal:       {} kB\nMemFree:          1000 kB\nMemAvailable:   {} kB\nBuffers:           10 kB\n"
        "SwapTotal:      {} kB\nSwapFree:       {} kB\n",
        total_kb, avail_kb, swap_total_kb, swap_free_kb);
}

// Critical needs less than 800 MiB and a ratio under 0.10; severe needs less than 1500 MiB and a
// ratio under 0.15. With 100 MiB left but a ratio of 0.20 the level stays normal, as one rule
// alone is not enough. NaN compares false with every number, so it ends as normal too.
TEST(PressureLevel, CommitRulesAreStrictAndBothMustHold) {
    struct Case {
        std::uint64_t available;
        double ratio;
        const char* level;
    } cases[] = {
        {799 * MiB, 0.12, "severe"},       // not below 0.10, but below 0.15 and 1500 MiB
        {900 * MiB, 0.05, "severe"},       // 900 MiB is not below 800 MiB
        {1572864000, 0.01, "normal"},      // exactly 1500 MiB: not below
        {100 * MiB, 0.20, "normal"},
        {100 * MiB, 0.05, "critical"},
        {838860800, 0.05, "severe"},       // exactly 800 MiB: not critical
        {100 * MiB, 0.10, "severe"},       // ratio exactly 0.10: not critical
        {100 * MiB, std::nan(""), "normal"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pressure_level(c.available, c.ratio), c.level) << c.available << " " << c.ratio;
}

// With 8,000,000 of 16,000,000 kB available the ratio is 0.5, so commit alone says normal and any
// higher level comes from the stall. Only the avg10 of the "full" line counts: 10.00 gives severe
// and 30.00 critical, while 50.00 on the "some" line raises nothing. Text that cannot be parsed
// counts as no stall.
TEST(PressureLevel, StallRaisesTheLevelButNeverLowersIt) {
    struct Case {
        const char* pressure;
        std::uint64_t avail_kb;
        const char* level;
    } cases[] = {
        {"some avg10=50.00 avg60=1 avg300=0 total=1\nfull avg10=0.00 avg60=0 avg300=0 total=0\n", 8'000'000, "normal"},
        {"some avg10=50.00 avg60=1 avg300=0 total=1\nfull avg10=10.00 avg60=0 avg300=0 total=0\n", 8'000'000, "severe"},
        {"some avg10=50.00 avg60=1 avg300=0 total=1\nfull avg10=29.99 avg60=0 avg300=0 total=0\n", 8'000'000, "severe"},
        {"some avg10=50.00 avg60=1 avg300=0 total=1\nfull avg10=30.00 avg60=0 avg300=0 total=0\n", 8'000'000, "critical"},
        // Low commit stays critical whatever the stall says.
        {"some avg10=0.00 avg60=0 avg300=0 total=0\nfull avg10=12.00 avg60=0 avg300=0 total=0\n", 100'000, "critical"},
        {"garbage", 8'000'000, "normal"},
    };
    for (const auto& c : cases) {
        MemorySources src;
        // No swap, so the commit limit is MemTotal alone. The 100,000 kB case is about 97 MiB at a
        // ratio of 0.006, which is critical before the stall is considered.
        src.meminfo = meminfo(16'000'000, c.avail_kb, 0, 0);
        src.pressure = c.pressure;
        auto status = read_memory_status(src);
        ASSERT_TRUE(status);
        EXPECT_EQ(pressure_level(*status), c.level) << c.pressure;
        // commit_status must report the same level as pressure_level, stall included.
        EXPECT_EQ(commit_status(status)->level, c.level);
    }
}

TEST(MemoryStatus, CommitIsMemoryPlusSwap) {
    MemorySources src;
    // In GiB: 16 of memory with 4 available, and 2 of swap with 1 free. That makes a commit limit
    // of 18 with 5 available.
    src.meminfo = meminfo(16 * 1024 * 1024, 4 * 1024 * 1024, 2 * 1024 * 1024, 1024 * 1024);
    auto s = read_memory_status(src);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->commit_limit, 18 * 1024 * MiB);
    EXPECT_EQ(s->available_commit, 5 * 1024 * MiB);
    EXPECT_EQ(s->total_physical, 16 * 1024 * MiB);
    EXPECT_EQ(s->available_physical, 4 * 1024 * MiB);
    auto c = commit_status(s);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->total_commit_mb, 18 * 1024u);
    EXPECT_EQ(c->available_commit_mb, 5 * 1024u);
    EXPECT_DOUBLE_EQ(c->ratio, 5.0 / 18.0);
    auto info = memory_info(s);
    // Usage counts physical memory only: (16 - 4) / 16 is 75 percent, whatever the swap holds.
    EXPECT_DOUBLE_EQ(info.usage_percent, 75.0);
    EXPECT_EQ(info.available_memory, 4 * 1024 * MiB);
}

TEST(MemoryStatus, ATighterCgroupWinsAndALooserOneDoesNot) {
    MemorySources src;
    src.meminfo = meminfo(16 * 1024 * 1024, 12 * 1024 * 1024, 0, 0);
    src.cgroup_max = "1073741824\n";       // 1 GiB
    src.cgroup_current = "1000000000\n";  // 70 MiB left
    src.swap_max = "0\n";
    auto s = read_memory_status(src);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->commit_limit, 1024 * MiB);
    EXPECT_EQ(s->total_physical, 1024 * MiB);
    // 73,741,824 bytes are left of 1 GiB, a ratio of about 0.07, so both critical rules hold even
    // though meminfo still shows 12 GiB available.
    EXPECT_EQ(s->available_commit, 1073741824u - 1000000000u);
    EXPECT_EQ(pressure_level(*s), "critical");

    // "max" is the kernel's word for no limit, so the machine's own 16 GiB stand. The 64 GiB limit
    // set next is larger than the machine and must not raise the total either.
    src.cgroup_max = "max\n";
    EXPECT_EQ(read_memory_status(src)->commit_limit, 16 * 1024 * MiB);
    src.cgroup_max = std::to_string(64ull * 1024 * MiB);
    EXPECT_EQ(read_memory_status(src)->commit_limit, 16 * 1024 * MiB);
}

TEST(MemoryStatus, UnreadableOrIncompleteMeminfoGivesNone) {
    MemorySources src;
    EXPECT_FALSE(read_memory_status(src));
    EXPECT_FALSE(commit_status(std::nullopt));
    // memory_info has no empty answer: without a status it returns zeros, while commit_status
    // passes the missing value on.
    EXPECT_EQ(memory_info(std::nullopt).total_memory, 0u);
    // A total without MemAvailable is not enough; it gives no status rather than one with zero
    // available.
    src.meminfo = "MemTotal: 100 kB\n";
    EXPECT_FALSE(read_memory_status(src));
}

TEST(MemoryStatus, ThisMachineReads) {
    auto s = read_memory_status();
    ASSERT_TRUE(s) << "/proc/meminfo should be readable";
    // The figures differ from machine to machine, so only their order is checked.
    EXPECT_GT(s->total_physical, 0u);
    EXPECT_LE(s->available_physical, s->total_physical);
    EXPECT_LE(s->available_commit, s->commit_limit);
}

// Swap is the page file here: one size, so initial and maximum agree.
TEST(Swap, ProcSwapsEntriesGiveSizesAndAdvice) {
    const std::string header = "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n";
    // The commit limit is memory plus swap, in step with the size in the swaps text. Half of each
    // is available.
    auto status_with = [](std::uint64_t phys_gib, std::uint64_t swap_mib) {
        MemoryStatus s;
        s.total_physical = phys_gib * 1024 * MiB;
        s.available_physical = s.total_physical / 2;
        s.commit_limit = s.total_physical + swap_mib * MiB;
        s.available_commit = s.commit_limit / 2;
        return std::optional<MemoryStatus>(s);
    };
    // Answers for one folder only, with the space already decoded. The first case gets its 5000 MB
    // only if \040 is turned into a space and the file name is cut off; for the others an unknown
    // figure is reported as 0.
    auto free_space = [](const std::string& folder) -> std::optional<std::uint64_t> {
        return folder == "/var/swap dir" ? std::optional<std::uint64_t>(5000 * MiB) : std::nullopt;
    };
    // The suggested initial size is a quarter of memory, held between 4096 and 32768 MB, and the
    // maximum is twice that. So 8 GiB gives 2048, raised to 4096; 64 GiB gives 16384; 256 GiB
    // gives 65536, cut to 32768. Both are 0 when the swap is not undersized.
    struct Case {
        std::string swaps;
        std::uint64_t phys_gib;
        std::uint64_t size_mb, free_mb;
        bool undersized;
        std::uint64_t initial, maximum;
    } cases[] = {
        {header + "/var/swap\\040dir/swapfile file 2097152 0 -2\n", 16, 2048, 5000, true, 4096, 8192},
        {header + "/dev/sda2 partition 1048576 0 -2\n", 8, 1024, 0, true, 4096, 8192},
        {header + "/dev/sda3 partition 2097152 0 -2\n", 8, 2048, 0, false, 0, 0},  // a quarter is enough
        {header + "/swapfile file 8388608 0 -2\n", 64, 8192, 0, true, 16384, 32768},
        {header + "/swapfile file 16777216 0 -2\n", 64, 16384, 0, false, 0, 0},
        {header + "/swapfile file 1048576 0 -2\n", 256, 1024, 0, true, 32768, 65536},
        {header + "/dev/zram0 partition 0 0 100\n", 16, 0, 0, false, 0, 0},
    };
    for (const auto& c : cases) {
        auto p = pagefile_info(c.swaps, status_with(c.phys_gib, c.size_mb), free_space);
        ASSERT_TRUE(p) << c.swaps;
        EXPECT_EQ(p->initial_mb, c.size_mb) << c.swaps;
        EXPECT_EQ(p->maximum_mb, c.size_mb);
        // True only for the zram row: an area of size 0 is still listed, but counts as system
        // managed and is not called undersized.
        EXPECT_EQ(p->system_managed, c.size_mb == 0);
        EXPECT_EQ(p->allocated_mb, c.size_mb);
        EXPECT_EQ(p->free_disk_mb, c.free_mb) << c.swaps;
        EXPECT_EQ(p->undersized, c.undersized) << c.swaps;
        EXPECT_EQ(p->suggested_initial_mb, c.initial) << c.swaps;
        EXPECT_EQ(p->suggested_maximum_mb, c.maximum) << c.swaps;
    }
    EXPECT_FALSE(pagefile_info(header, status_with(16, 0), free_space)) << "no swap area";
    EXPECT_FALSE(pagefile_info(std::nullopt, status_with(16, 0), free_space));
    // The swap entry is valid here, but without a memory status there is still no answer.
    EXPECT_FALSE(pagefile_info(header + "/swapfile file 1024 0 -2\n", std::nullopt, free_space));
}

}  // namespace
}  // namespace tarnlex::memory_reclaim
