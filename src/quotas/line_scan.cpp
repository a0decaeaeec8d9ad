/*
 * Reads a file line by line through a buffer that outlives the reader, and sets the thread count
 * for scans. next() hands out views into that buffer and calls fill() when no complete line is
 * left.
 */
#include "quotas/line_scan.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "quotas/limits.h"

namespace tarnlex::quotas {

// Only the first keep bytes survive growth, and pointers into the old block become invalid.
void ScanBuffer::reserve(std::size_t size, std::size_t keep) {
    if (size + kLineSlack <= capacity_) return;
    // Grown by half again at least, so a file of ever longer lines is not copied line by line.
    const std::size_t grown = std::max(size + kLineSlack, capacity_ + capacity_ / 2);
    auto bigger = std::make_unique_for_overwrite<char[]>(grown);
    if (keep > 0) std::memcpy(bigger.get(), data_.get(), keep);
    data_ = std::move(bigger);
    capacity_ = grown;
}

BlockLineReader::~BlockLineReader() {
    if (fd_ >= 0) ::close(fd_);
}

bool BlockLineReader::open(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return false;
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    return true;
}

// Moves the unread bytes to the front before reading on, which overwrites lines handed out
// earlier. A read error ends the file just as its end does.
bool BlockLineReader::fill() {
    const std::size_t pending = end_ - begin_;
    if (begin_ > 0 && pending > 0) std::memmove(buffer_.data(), buffer_.data() + begin_, pending);
    begin_ = 0;
    end_ = pending;
    buffer_.reserve(pending + limits::kScanReadBlock, pending);
    ssize_t n;
    do {
        n = ::read(fd_, buffer_.data() + end_, limits::kScanReadBlock);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    end_ += static_cast<std::size_t>(n);
    return true;
}

// The view holds until the next call. With "ab\ncd" the first call gives "ab" and the second "cd",
// the end of the file standing in for the newline.
std::optional<std::string_view> BlockLineReader::next() {
    if (fd_ < 0) return std::nullopt;
    std::size_t scanned = begin_;
    for (;;) {
        const char* data = buffer_.data();
        const void* nl = end_ > scanned ? std::memchr(data + scanned, '\n', end_ - scanned) : nullptr;
        if (nl || (eof_ && begin_ < end_)) {
            const std::size_t stop = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - data) : end_;
            std::string_view line(data + begin_, stop - begin_);
            begin_ = nl ? stop + 1 : end_;
            if (line.ends_with('\r')) line.remove_suffix(1);
            return line;
        }
        if (eof_) return std::nullopt;
        // Bytes already searched are not searched again when a line spans several blocks.
        const std::size_t looked = end_ - begin_;
        fill();
        scanned = looked;  // fill() moved the unread part to the front
    }
}

// hardware_concurrency() may return 0 when unknown, which counts as one core; 16 cores give 8
// threads.
unsigned scan_threads() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return std::min(cores, limits::kScanThreads);
}

}  // namespace tarnlex::quotas
