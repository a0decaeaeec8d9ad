/*
 * Hands out a file's lines one at a time from a buffer that is refilled in fixed chunks, so memory
 * is bounded by the line limit plus one chunk and not by the file size. next searches the buffer
 * and calls fill when no line feed is left in it. The returned views point into that buffer, so a
 * line must be used or copied before the next call. read_prefix stands apart and reads just the
 * start of a file.
 */
#include "providers/line_reader.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace tarnlex::providers {
namespace {

// 1,048,576 bytes per read.
constexpr std::size_t kReadChunk = 1 << 20;

}  // namespace

Result<LineReader> LineReader::open(const std::filesystem::path& path, std::size_t max_line) {
    // Non-blocking and regular files only: a FIFO or device under a store's name never ends.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::unexpected(AppError::io_errno(errno));
    struct stat st {};
    // Yields 0 for a regular file only. The error is stored in e because the close below may
    // change errno.
    const int e = ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : S_ISREG(st.st_mode) ? 0 : EINVAL;
    if (e != 0) {
        ::close(fd);
        return std::unexpected(AppError::io_errno(e));
    }
    return LineReader(fd, max_line);
}

LineReader::LineReader(int fd, std::size_t max_line) : fd_(fd), max_line_(max_line) {}

// The source is left with -1, so its destructor does not close the descriptor the new reader now
// owns.
LineReader::LineReader(LineReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), max_line_(other.max_line_), buffer_(std::move(other.buffer_)), begin_(other.begin_), eof_(other.eof_) {}

LineReader::~LineReader() {
    if (fd_ >= 0) ::close(fd_);
}

// Drops the bytes already handed out, moves the unread rest to the front and appends up to one
// chunk. This invalidates earlier views and any saved position in the buffer.
Result<bool> LineReader::fill() {
    buffer_.erase(0, begin_);
    begin_ = 0;
    const std::size_t old = buffer_.size();
    buffer_.resize(old + kReadChunk);
    ssize_t n;
    do {
        n = ::read(fd_, buffer_.data() + old, kReadChunk);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        // Takes back the space added for the read, so the buffer holds only bytes from the file.
        buffer_.resize(old);
        return std::unexpected(AppError::io_errno(errno));
    }
    buffer_.resize(old + static_cast<std::size_t>(n));
    if (n == 0) eof_ = true;
    return n > 0;
}

// An empty optional means the end of the file, while an empty view is a blank or over-long line,
// so callers must not stop at an empty view.
Result<std::optional<std::string_view>> LineReader::next() {
    std::size_t scanned = begin_;
    bool too_long = false;
    for (;;) {
        const auto nl = buffer_.find('\n', scanned);
        if (too_long) {
            // The rest of an over-long line is dropped as it arrives, never held.
            if (nl != std::string::npos || eof_) {
                begin_ = nl == std::string::npos ? buffer_.size() : nl + 1;
                return std::optional<std::string_view>(std::string_view());
            }
            // Marks everything as consumed, so fill discards it and the search restarts at 0 on
            // new bytes only.
            begin_ = buffer_.size();
            TRY(fill());
            scanned = 0;
            continue;
        }
        std::size_t end = nl;
        if (nl == std::string::npos && eof_) {
            if (begin_ == buffer_.size()) return std::optional<std::string_view>();
            end = buffer_.size();  // a last line without a line feed
        }
        if (end != std::string::npos) {
            std::string_view line(buffer_.data() + begin_, end - begin_);
            begin_ = nl == std::string::npos ? end : nl + 1;
            // The length is tested before a carriage return is removed, so that byte counts: with
            // a limit of 10, ten characters plus a carriage return come back empty.
            if (line.size() > max_line_) return std::optional<std::string_view>(std::string_view());
            if (line.ends_with('\r')) line.remove_suffix(1);
            return std::optional<std::string_view>(line);
        }
        const std::size_t pending = buffer_.size() - begin_;
        if (pending > max_line_) {
            too_long = true;
            scanned = buffer_.size();
            continue;
        }
        TRY(fill());
        // The pending bytes hold no line feed, so starting behind them spares a long line from
        // being searched again after each read.
        scanned = pending;  // fill() moved the unread part to the front
    }
}

std::string read_prefix(const std::filesystem::path& path, std::size_t max_bytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string out(max_bytes, '\0');
    std::size_t got = 0;
    while (got < max_bytes) {
        ssize_t n = ::read(fd, out.data() + got, max_bytes - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // A failed read discards what was already read, so the result is either a true prefix
            // or empty.
            got = 0;
            break;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(got);
    return out;
}

}  // namespace tarnlex::providers
