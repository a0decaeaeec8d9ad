/*
 * Cuts appended text into blocks and keeps an ordered list of where each part lies. append fills
 * tail_; flush_block moves a full block to the file or to segments_, and keep_in_file records what
 * the file took. for_each_slice walks segments_ and then tail_, so memory and file parts may
 * alternate without losing the text's order.
 */
#include "proxies/held_text.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>
#include <utility>

#include "core/private_temp.h"

namespace tarnlex::proxies {

HeldText::~HeldText() {
    if (fd_ >= 0) ::close(fd_);
}

// Taking the descriptor leaves -1 behind, so only one of the two destructors closes it.
HeldText::HeldText(HeldText&& other) noexcept
    : segments_(std::move(other.segments_)), tail_(std::move(other.tail_)), fd_(std::exchange(other.fd_, -1)),
      file_failed_(other.file_failed_), in_memory_(other.in_memory_), in_file_(other.in_file_), size_(other.size_) {}

HeldText& HeldText::operator=(HeldText&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        segments_ = std::move(other.segments_);
        tail_ = std::move(other.tail_);
        fd_ = std::exchange(other.fd_, -1);
        file_failed_ = other.file_failed_;
        in_memory_ = other.in_memory_;
        in_file_ = other.in_file_;
        size_ = other.size_;
    }
    return *this;
}

void HeldText::append(std::string_view piece) {
    size_ += piece.size();
    while (!piece.empty()) {
        // A block moved into segments_ takes its storage along, so the next one reserves afresh
        // and then fills without reallocating.
        if (tail_.capacity() < kBlock) tail_.reserve(kBlock);
        const std::size_t taken = std::min(piece.size(), kBlock - tail_.size());
        tail_.append(piece.substr(0, taken));
        piece.remove_prefix(taken);
        if (tail_.size() == kBlock) flush_block();
    }
}

// Call it right after a write: in_file_ must equal the descriptor's write position. Adjoining
// writes merge, so the fifth and sixth blocks become one segment of 512 KiB at offset 0.
void HeldText::keep_in_file(std::size_t length) {
    if (!segments_.empty() && segments_.back().bytes.empty() && segments_.back().offset + segments_.back().length == in_file_)
        segments_.back().length += length;
    else
        segments_.push_back({{}, in_file_, length});
    in_file_ += length;
}

void HeldText::flush_block() {
    // in_memory_ counts flushed blocks only. The fourth block brings the sum to exactly 1 MiB and
    // stays in memory; the fifth exceeds it and opens the file. A failure is remembered, so no
    // later block tries again.
    if (in_memory_ + tail_.size() > kInMemory && !file_failed_ && fd_ < 0) {
        if (auto fd = core::open_unnamed_private_file()) fd_ = *fd;
        else file_failed_ = true;
    }
    std::string_view rest = tail_;
    if (in_memory_ + tail_.size() > kInMemory && !file_failed_) {
        while (!rest.empty()) {
            const ssize_t n = ::write(fd_, rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                file_failed_ = true;  // the file keeps what it took; memory the rest
                break;
            }
            keep_in_file(static_cast<std::size_t>(n));
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        if (rest.empty()) {
            tail_.clear();  // its storage takes the next block
            return;
        }
    }
    in_memory_ += rest.size();
    // After a partial write only the remainder is copied: if the file took 100 KiB of a block, the
    // other 156 KiB follow as a memory segment.
    segments_.push_back({rest.size() == tail_.size() ? std::move(tail_) : std::string(rest), 0, 0});
    tail_ = std::string();
}

bool HeldText::for_each_slice(const std::function<bool(std::string_view)>& send) const {
    const auto in_slices = [&](std::string_view bytes) {
        for (std::size_t at = 0; at < bytes.size(); at += kSlice)
            if (!send(bytes.substr(at, kSlice))) return false;
        return true;
    };
    std::string slice;
    for (const Segment& segment : segments_) {
        if (!segment.bytes.empty()) {
            if (!in_slices(segment.bytes)) return false;
            continue;
        }
        for (std::size_t done = 0; done < segment.length;) {
            slice.resize(std::min(kSlice, segment.length - done));
            // pread leaves the write position alone, so appending can go on after a read.
            const ssize_t n = ::pread(fd_, slice.data(), slice.size(), static_cast<off_t>(segment.offset + done));
            if (n < 0 && errno == EINTR) continue;
            // Zero here means the file ends before the recorded length, which counts as a failed
            // read.
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
            if (!send(std::string_view(slice).substr(0, static_cast<std::size_t>(n)))) return false;
        }
    }
    return in_slices(tail_);
}

}  // namespace tarnlex::proxies
