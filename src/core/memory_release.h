#pragma once
// Handing freed memory back to the system. glibc keeps what a thread frees in that thread's
// arena, resident, so after work that built and dropped tens of megabytes (a long transcript
// parsed, thousands of sessions listed) the process would keep them for good.
#include <cstddef>

namespace tarnlex::core {

// Caps malloc's arenas for the whole process (limits::kMallocArenas), unless MALLOC_ARENA_MAX
// says otherwise. Each thread of a pool that frees a large buffer would otherwise keep it in an
// arena of its own: 64 blocking threads could hold that much each. Called first in main().
void limit_malloc_arenas();

// Trims malloc's arenas when they hold at least `threshold` bytes unused; true when it trimmed.
bool release_freed_memory_over(std::size_t threshold);

// The same with limits::kReleaseFreedMemoryBytes, looked at no more often than
// limits::kReleaseFreedMemoryCheck; cheap enough to call after every piece of finished work.
void release_freed_memory();

}  // namespace tarnlex::core
