/*
 * Checks that a byte ring of fixed capacity keeps the newest output and counts all of it by
 * absolute offset, across wraps and after its storage is released, and that idle rings cost little
 * memory. Expected contents come from a generator that derives a byte from its offset, so a slice
 * read back can be checked without keeping what was appended. The memory check compares the whole
 * process before and after, so the rings must stay alive until the second reading.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <numeric>
#include <string>
#include <unistd.h>

#include "pty/host/output_ring.h"
#include "pty/limits.h"

namespace tarnlex::pty::host {
namespace {

// The process's resident memory in KiB, from /proc/self/statm.
long resident_kib() {
    std::ifstream in("/proc/self/statm");
    long size = 0, resident = 0;
    in >> size >> resident;
    // statm counts pages: with 4096-byte pages, 300 resident pages become 300 * 4 = 1200 KiB.
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

std::vector<std::uint8_t> numbered(std::size_t from, std::size_t size) {
    std::vector<std::uint8_t> out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((from + i) % 251);
    return out;
}

TEST(OutputRing, KeepsTheNewestBytesAcrossWraps) {
    struct Case {
        const char* name;
        std::vector<std::size_t> writes;  // sizes appended in turn
        std::uint64_t oldest;
    };
    // The oldest offset is the total less the capacity of 10, or 0 until the ring overflows: 7 + 6
    // = 13 gives 3, and 7 * 3 = 21 gives 11.
    const Case cases[] = {
        {"within the capacity", {3, 4}, 0},
        {"exactly full", {10}, 0},
        {"wraps once", {7, 6}, 3},
        {"one write larger than the ring", {25}, 15},
        {"many small wraps", {3, 3, 3, 3, 3, 3, 3}, 11},
    };
    for (const auto& c : cases) {
        OutputRing ring(10);
        std::size_t total = 0;
        for (auto size : c.writes) {
            const auto bytes = numbered(total, size);
            ring.append(bytes.data(), bytes.size());
            total += size;
        }
        EXPECT_EQ(ring.total(), total) << c.name;
        EXPECT_EQ(ring.oldest(), c.oldest) << c.name;
        // The loop includes from == total, where copy must yield nothing. The limit of 100 exceeds
        // the capacity, so the end of the held output is what stops the copy.
        for (std::uint64_t from = ring.oldest(); from <= total; ++from) {
            std::vector<std::uint8_t> got;
            ring.copy(from, 100, got);
            EXPECT_EQ(got, numbered(from, total - from)) << c.name << " from " << from;
        }
        std::vector<std::uint8_t> none;
        ring.copy(c.oldest, 0, none);
        EXPECT_TRUE(none.empty()) << c.name;
    }
}

TEST(OutputRing, AfterReleaseOutputIsOnlyCounted) {
    OutputRing ring(16);
    const auto bytes = numbered(0, 8);
    ring.append(bytes.data(), bytes.size());
    ring.release();
    ring.append(bytes.data(), bytes.size());
    // The second 8 bytes still move the total to 16, and with nothing held the oldest offset
    // equals the total.
    EXPECT_EQ(ring.total(), 16u);
    EXPECT_EQ(ring.oldest(), 16u);
    EXPECT_EQ(ring.capacity(), 0u);
    EXPECT_TRUE(ring.view(16, 8).empty());
}

// Twenty idle terminals must not hold twenty full rings: only the pages their output reached.
TEST(OutputRing, AnIdleRingHoldsOnlyThePagesItsOutputFilled) {
    constexpr int kRings = 20;
    const long before = resident_kib();
    std::vector<std::unique_ptr<OutputRing>> rings;
    const std::string prompt = "user@host:~$ ";
    for (int i = 0; i < kRings; ++i) {
        rings.push_back(std::make_unique<OutputRing>(limits::kHostRingBytes));
        rings.back()->append(reinterpret_cast<const std::uint8_t*>(prompt.data()), prompt.size());
    }
    const long grown = resident_kib() - before;
    EXPECT_LT(grown, kRings * 64) << "KiB resident for " << kRings << " rings of " << limits::kHostRingBytes / 1024 << " KiB";
}

}  // namespace
}  // namespace tarnlex::pty::host
