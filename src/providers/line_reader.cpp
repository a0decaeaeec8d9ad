#include "providers/line_reader.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace tarnlex::providers {
namespace {

constexpr std::size_t kReadChunk = 1 << 20;

}  // namespace

Result<LineReader> LineReader::open(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(AppError::io_errno(errno));
    return LineReader(fd);
}

LineReader::LineReader(int fd) : fd_(fd) {}

LineReader::LineReader(LineReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)), begin_(other.begin_), eof_(other.eof_) {}

LineReader::~LineReader() {
    if (fd_ >= 0) ::close(fd_);
}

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
        buffer_.resize(old);
        return std::unexpected(AppError::io_errno(errno));
    }
    buffer_.resize(old + static_cast<std::size_t>(n));
    if (n == 0) eof_ = true;
    return n > 0;
}

Result<std::optional<std::string_view>> LineReader::next() {
    std::size_t scanned = begin_;
    for (;;) {
        const auto nl = buffer_.find('\n', scanned);
        std::size_t end = nl;
        if (nl == std::string::npos && eof_) {
            if (begin_ == buffer_.size()) return std::optional<std::string_view>();
            end = buffer_.size();  // a last line without a line feed
        }
        if (end != std::string::npos) {
            std::string_view line(buffer_.data() + begin_, end - begin_);
            begin_ = nl == std::string::npos ? end : nl + 1;
            if (line.ends_with('\r')) line.remove_suffix(1);
            return std::optional<std::string_view>(line);
        }
        const std::size_t pending = buffer_.size() - begin_;
        TRY(fill());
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
