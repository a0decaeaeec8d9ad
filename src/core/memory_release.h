#pragma once
// Handing freed memory back to the system. glibc keeps what a thread frees in that thread's
// arena, resident, so after work that built and dropped tens of megabytes (a long transcript
// parsed, thousands of sessions listed) the process would keep them for good.
#include <cstddef>

namespace tarnlex::core {

// Trims malloc's arenas when they hold at least `threshold` bytes unused; true when it trimmed.
bool release_freed_memory_over(std::size_t threshold);

// The same with limits::kReleaseFreedMemoryBytes, looked at no more often than
// limits::kReleaseFreedMemoryCheck; cheap enough to call after every piece of finished work.
void release_freed_memory();

}  // namespace tarnlex::core
