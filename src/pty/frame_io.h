#pragma once
// Frames over a stream socket: a 32-bit little-endian payload length, then the payload.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "pty/protocol.h"

namespace tarnlex::pty::rpc {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Buffered reads of one socket, so small frames cost few system calls.
class FdReader {
public:
    enum class Status { Ok, Eof, Error, TimedOut };
    explicit FdReader(int fd);
    // Fills `size` bytes; `error` holds the OS error text for Error.
    Status read_exact(std::uint8_t* out, std::size_t size, const Deadline& deadline, std::string& error);
    // What was received and not yet taken, to be used in place; `consume` takes its start.
    std::span<const std::uint8_t> buffered() const { return {buf_.data() + begin_, end_ - begin_}; }
    void consume(std::size_t size) { begin_ += size; }
    int fd() const { return fd_; }

private:
    int fd_;
    std::vector<std::uint8_t> buf_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// Length then payload, each written whole. Errors: "write len: {}", "write payload: {}".
Fallible<void> write_frame(int fd, const Bytes& payload);
// One frame whose payload is `head` followed by `body`, sent from where they lie.
Fallible<void> write_frame(int fd, std::span<const std::uint8_t> head, std::span<const std::uint8_t> body);
// Encodes and frames one request; "request too large: {} bytes" above the frame limit.
Fallible<void> write_request(int fd, const PtyRequest& request);
// The handshake's single-frame read: "read len: {}", "frame too large: {} bytes",
// "read payload: {}", "decode: {}".
Fallible<PtyResponse> read_one_frame(FdReader& reader, const Deadline& deadline);

std::string os_error_text(int err);

}  // namespace tarnlex::pty::rpc
