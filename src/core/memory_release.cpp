/*
 * Keeps down the memory glibc holds after it is freed, by capping the arenas once and trimming
 * them later. Threads calling the throttled version share one atomic holding the time of the last
 * look; whoever advances it goes on to the threshold check.
 */
#include "core/memory_release.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <malloc.h>

#include "core/limits.h"

namespace tarnlex::core {

void limit_malloc_arenas() {
    if (const char* given = std::getenv("MALLOC_ARENA_MAX"); given && *given) return;
    ::mallopt(M_ARENA_MAX, limits::kMallocArenas);
}

bool release_freed_memory_over(std::size_t threshold) {
    if (::mallinfo2().fordblks < threshold) return false;
    ::malloc_trim(0);
    return true;
}

void release_freed_memory() {
    static std::atomic<std::chrono::steady_clock::rep> last_look{0};
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    auto last = last_look.load(std::memory_order_relaxed);
    const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(limits::kReleaseFreedMemoryCheck).count();
    // When several threads arrive together the exchange succeeds for one, so the others return
    // without looking.
    if (now - last < interval || !last_look.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
    release_freed_memory_over(limits::kReleaseFreedMemoryBytes);
}

}  // namespace tarnlex::core
