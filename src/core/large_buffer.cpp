#include "core/large_buffer.h"

#include <cstdint>
#include <sys/mman.h>

namespace tarnlex::core {

namespace {
// Below this the room fits in the heap's own pages.
constexpr std::size_t kHugeFrom = std::size_t{4} << 20;
constexpr std::uintptr_t kPage = 4096;
}  // namespace

void reserve_large(std::string& text, std::size_t bytes) {
    if (text.capacity() >= bytes) return;
    text.reserve(bytes);
    if (bytes < kHugeFrom) return;
    // Only the pages wholly inside the new buffer; advice the kernel declines changes nothing.
    const auto begin = (reinterpret_cast<std::uintptr_t>(text.data()) + kPage - 1) & ~(kPage - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(text.data()) + text.capacity()) & ~(kPage - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace tarnlex::core
