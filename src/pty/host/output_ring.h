#pragma once
// The newest part of one session's output stream, addressed by byte offset from the stream's start.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarnlex::pty::host {

class OutputRing {
public:
    // The buffer is an anonymous mapping nobody touches before output arrives: an idle session
    // costs the pages its output filled, not the whole capacity.
    explicit OutputRing(std::size_t capacity);
    ~OutputRing();
    OutputRing(const OutputRing&) = delete;
    OutputRing& operator=(const OutputRing&) = delete;

    void append(const std::uint8_t* data, std::size_t size);
    // Offset just past the newest byte.
    std::uint64_t total() const { return total_; }
    // Oldest offset still held.
    std::uint64_t oldest() const { return total_ - held_; }
    std::size_t capacity() const { return capacity_; }
    // Frees the buffer; later output is only counted.
    void release();
    // Up to `max` bytes held from `from` on (oldest() <= from <= total()), as far as they lie in
    // one piece; valid until the ring wraps over them or is released.
    std::span<const std::uint8_t> view(std::uint64_t from, std::size_t max) const;
    // Appends up to `max` bytes starting at `from` (oldest() <= from <= total()) to `out`.
    void copy(std::uint64_t from, std::size_t max, std::vector<std::uint8_t>& out) const;

private:
    std::uint8_t* buf_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t head_ = 0;  // where the next byte goes
    std::size_t held_ = 0;
    std::uint64_t total_ = 0;
};

}  // namespace tarnlex::pty::host
