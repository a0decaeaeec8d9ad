/*
 * Moves length-prefixed frames over a stream socket in both directions. Writing gathers the
 * length, payload and optional body into one sendmsg and repeats it until the whole frame is out.
 * Reading goes through FdReader, which serves small reads from its buffer and can be bounded by a
 * deadline. The request and response functions add the encoding and the frame limit, and turn a
 * failure into a text that names the step.
 */
#include "pty/frame_io.h"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "pty/limits.h"

namespace tarnlex::pty::rpc {

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

FdReader::FdReader(int fd) : fd_(fd), buf_(pty::limits::kSocketReadBuffer) {}

FdReader::Status FdReader::read_exact(std::uint8_t* out, std::size_t size, const Deadline& deadline,
                                      std::string& error) {
    while (size > 0) {
        if (begin_ < end_) {
            std::size_t n = std::min(size, end_ - begin_);
            std::memcpy(out, buf_.data() + begin_, n);
            begin_ += n, out += n, size -= n;
            continue;
        }
        // Looked at only once the buffer is empty, so bytes already received are handed out even
        // after the deadline.
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return Status::TimedOut;
            pollfd p{fd_, POLLIN, 0};
            // The cast above cut the time to whole milliseconds, and the extra one makes up for
            // it: with 4.7 ms left, poll waits up to 5, not 4.
            int r = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
            if (r < 0 && errno == EINTR) continue;
            if (r == 0) return Status::TimedOut;
        }
        // Large remainders go straight to the caller's buffer.
        if (size >= buf_.size()) {
            ssize_t n = ::recv(fd_, out, size, 0);
            if (n > 0) {
                out += n, size -= static_cast<std::size_t>(n);
                continue;
            }
            // Also returned when part of the request was filled; the bytes already copied to `out`
            // are not put back.
            if (n == 0) return Status::Eof;
            if (errno == EINTR) continue;
            error = os_error_text(errno);
            return Status::Error;
        }
        // Takes whatever has arrived, up to a full buffer, so bytes of the next frame may stay in
        // this reader. Later reads must go through the same reader or they would miss them.
        ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), 0);
        if (n > 0) {
            begin_ = 0, end_ = static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) return Status::Eof;
        if (errno == EINTR) continue;
        error = os_error_text(errno);
        return Status::Error;
    }
    return Status::Ok;
}

namespace {
std::string status_text(FdReader::Status s, const std::string& error) {
    switch (s) {
        case FdReader::Status::Eof: return "unexpected end of stream";
        case FdReader::Status::TimedOut: return "timed out";
        default: return error;
    }
}
}  // namespace

Fallible<void> write_frame(int fd, const Bytes& payload) { return write_frame(fd, payload, {}); }

Fallible<void> write_frame(int fd, std::span<const std::uint8_t> payload, std::span<const std::uint8_t> body) {
    std::uint32_t len = static_cast<std::uint32_t>(payload.size() + body.size());
    // Shifted out byte by byte, so the order does not depend on the machine: a length of 300 goes
    // out as 44, 1, 0, 0.
    std::uint8_t head[4] = {static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8),
                            static_cast<std::uint8_t>(len >> 16), static_cast<std::uint8_t>(len >> 24)};
    // Length and payload in one call: a separate send of the length would wake the peer for
    // four bytes.
    iovec parts[3] = {{head, sizeof head},
                      {const_cast<std::uint8_t*>(payload.data()), payload.size()},
                      {const_cast<std::uint8_t*>(body.data()), body.size()}};
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = body.empty() ? 2 : 3;
    std::size_t left = sizeof head + payload.size() + body.size();
    while (left > 0) {
        // With MSG_NOSIGNAL a closed peer shows up as an error here instead of a SIGPIPE, which by
        // default ends the process.
        ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            // msg_iov leaves the first part only when all four length bytes are sent, which tells
            // the two error texts apart.
            return std::unexpected(fmt::format("write {}: {}", msg.msg_iov == parts ? "len" : "payload", os_error_text(errno)));
        }
        left -= static_cast<std::size_t>(w);
        // Past what was sent: whole parts dropped, the first one left advanced.
        for (auto n = static_cast<std::size_t>(w); n > 0;) {
            // If 7 bytes of a frame with a 10-byte payload went out, the first round takes 4 and
            // drops the length, the second takes 3 and leaves 7 for the next sendmsg.
            const std::size_t take = std::min(n, msg.msg_iov->iov_len);
            msg.msg_iov->iov_base = static_cast<std::uint8_t*>(msg.msg_iov->iov_base) + take;
            msg.msg_iov->iov_len -= take;
            n -= take;
            if (msg.msg_iov->iov_len == 0) {
                ++msg.msg_iov;
                --msg.msg_iovlen;
            }
        }
    }
    return {};
}

Fallible<void> write_request(int fd, const PtyRequest& request) {
    Bytes payload = encode_request(request);
    // Refused before a byte is sent, so the stream is still at a frame boundary after this error.
    if (payload.size() > pty::limits::kMaxFrameBytes)
        return std::unexpected(fmt::format("request too large: {} bytes", payload.size()));
    return write_frame(fd, payload);
}

Fallible<PtyResponse> read_one_frame(FdReader& reader, const Deadline& deadline) {
    std::uint8_t head[4];
    std::string error;
    if (auto s = reader.read_exact(head, 4, deadline, error); s != FdReader::Status::Ok)
        return std::unexpected("read len: " + status_text(s, error));
    std::uint32_t len = head[0] | (head[1] << 8) | (head[2] << 16) | (static_cast<std::uint32_t>(head[3]) << 24);
    // Tested before the buffer is sized, so a length from the peer cannot ask for more memory than
    // the limit.
    if (len > pty::limits::kMaxFrameBytes) return std::unexpected(fmt::format("frame too large: {} bytes", len));
    Bytes payload(len);
    // The deadline is a point in time shared by both reads, so the payload gets only what the
    // length left over.
    if (auto s = reader.read_exact(payload.data(), len, deadline, error); s != FdReader::Status::Ok)
        return std::unexpected("read payload: " + status_text(s, error));
    auto decoded = decode_response(payload.data(), payload.size());
    if (!decoded) return std::unexpected("decode: " + decoded.error());
    return decoded;
}

}  // namespace tarnlex::pty::rpc
