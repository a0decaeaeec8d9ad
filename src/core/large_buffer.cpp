#include "core/large_buffer.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <sys/mman.h>
#include <vector>

#include "core/limits.h"

namespace tarnlex::core {

namespace {
// Below this the room fits in the heap's own pages.
constexpr std::size_t kHugeFrom = std::size_t{4} << 20;
constexpr std::uintptr_t kPage = 4096;

std::mutex g_kept_mutex;
std::vector<std::string>& kept() {
    // Never destroyed: a server thread may give a text back while the process exits.
    static auto* texts = new std::vector<std::string>;
    return *texts;
}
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

std::string take_large(std::size_t bytes) {
    std::string out;
    {
        std::lock_guard lock(g_kept_mutex);
        auto& texts = kept();
        // The largest kept one: the likeliest to need no new room.
        auto it = std::max_element(texts.begin(), texts.end(),
                                   [](const std::string& a, const std::string& b) { return a.capacity() < b.capacity(); });
        if (it != texts.end()) {
            out = std::move(*it);
            texts.erase(it);
        }
    }
    out.clear();
    reserve_large(out, bytes);
    return out;
}

void keep_large(std::string text) {
    if (text.capacity() < limits::kKeptTextFrom || text.capacity() > limits::kKeptTextUpTo) return;
    std::lock_guard lock(g_kept_mutex);
    auto& texts = kept();
    if (texts.size() < limits::kKeptTexts) texts.push_back(std::move(text));
}

}  // namespace tarnlex::core
