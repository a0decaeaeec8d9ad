#pragma once
// Reads another tool's JSON-lines file one line at a time through a large buffer, so a
// gigabyte-sized store is scanned without a copy per line.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "providers/limits.h"

namespace tarnlex::providers {

class LineReader {
public:
    // Io error when the file cannot be opened or is not a regular file.
    static Result<LineReader> open(const std::filesystem::path& path, std::size_t max_line = limits::kMaxLineBytes);
    LineReader(LineReader&& other) noexcept;
    LineReader& operator=(LineReader&&) = delete;
    ~LineReader();

    // The next line without its "\n" (and a "\r" before it); none at the end; Io error when the
    // file cannot be read. A line longer than max_line comes back empty, its bytes
    // skipped without being held, so line counts stay true. The view lives until the next call.
    Result<std::optional<std::string_view>> next();

private:
    LineReader(int fd, std::size_t max_line);
    Result<bool> fill();

    int fd_ = -1;
    std::size_t max_line_;
    std::string buffer_;
    std::size_t begin_ = 0;  // start of the unread part
    bool eof_ = false;
};

// The first `max_bytes` bytes of a file ("" when it cannot be opened or read).
std::string read_prefix(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace tarnlex::providers
