/*
 * Keeps the newest bytes of a stream in a circular buffer, while total_ counts every byte ever
 * appended. append advances head_ and held_, from which view finds where a stream offset lies;
 * copy joins view's pieces. Nothing here locks, so callers must serialize access.
 */
#include "pty/host/output_ring.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <sys/mman.h>

namespace tarnlex::pty::host {

OutputRing::OutputRing(std::size_t capacity) {
    if (capacity == 0) return;
    void* map = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) throw std::bad_alloc();
    buf_ = static_cast<std::uint8_t*>(map);
    capacity_ = capacity;
}

OutputRing::~OutputRing() { release(); }

// total_ survives, so oldest() equals total() and view finds nothing; a repeated call, as from the
// destructor, is harmless.
void OutputRing::release() {
    if (buf_) ::munmap(buf_, capacity_);
    buf_ = nullptr;
    capacity_ = 0;
    head_ = 0;
    held_ = 0;
}

void OutputRing::append(const std::uint8_t* data, std::size_t size) {
    const std::size_t cap = capacity_;
    total_ += size;
    if (cap == 0) return;
    if (size >= cap) {  // only the newest `cap` bytes survive
        data += size - cap;
        size = cap;
    }
    std::size_t first = std::min(size, cap - head_);
    std::memcpy(buf_ + head_, data, first);
    std::memcpy(buf_, data + first, size - first);
    head_ = (head_ + size) % cap;
    held_ = std::min(cap, held_ + size);
}

std::span<const std::uint8_t> OutputRing::view(std::uint64_t from, std::size_t max) const {
    if (from < oldest() || from >= total_) return {};
    const std::size_t cap = capacity_;
    const auto back = static_cast<std::size_t>(total_ - from);  // bytes behind head_
    // back never exceeds cap, so adding cap first prevents unsigned underflow. With cap 8, head_
    // 3, total_ 11 and from 6, back is 5 and start 6: two bytes here, three more from index 0.
    const std::size_t start = (head_ + cap - back) % cap;
    return {buf_ + start, std::min({max, back, cap - start})};
}

void OutputRing::copy(std::uint64_t from, std::size_t max, std::vector<std::uint8_t>& out) const {
    // At most two pieces: up to the buffer's end, then from its start.
    const auto first = view(from, max);
    const auto second = view(from + first.size(), max - first.size());
    out.insert(out.end(), first.begin(), first.end());
    out.insert(out.end(), second.begin(), second.end());
}

}  // namespace tarnlex::pty::host
