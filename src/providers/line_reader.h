#pragma once
// Reads another tool's JSON-lines file one line at a time through a large buffer, so a
// gigabyte-sized store is scanned without a copy per line.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnlex::providers {

class LineReader {
public:
    // Io error when the file cannot be opened.
    static Result<LineReader> open(const std::filesystem::path& path);
    LineReader(LineReader&& other) noexcept;
    LineReader& operator=(LineReader&&) = delete;
    ~LineReader();

    // The next line without its "\n" (and a "\r" before it); none at the end; Io error when the
    // file cannot be read. The view lives until the next call.
    Result<std::optional<std::string_view>> next();

private:
    explicit LineReader(int fd);
    Result<bool> fill();

    int fd_ = -1;
    std::string buffer_;
    std::size_t begin_ = 0;  // start of the unread part
    bool eof_ = false;
};

// The first `max_bytes` bytes of a file ("" when it cannot be opened or read).
std::string read_prefix(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace tarnlex::providers
