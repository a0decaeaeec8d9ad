// A streamed reply's producer side: chunks queued until the connection lends its socket, then
// written by the producer itself.
#include <array>
#include <cerrno>
#include <charconv>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "http/server_frame.h"

namespace tarnlex::http {

namespace {

// One chunk of a chunked body written on the lent (non-blocking) socket: its size line, the
// bytes and the CRLF in one call as far as the client's window allows, waiting for room within
// `timeout`. False when the client has gone or did not read in time.
bool write_body_chunk(int socket, std::string_view bytes, std::chrono::seconds timeout) {
    char size_line[24];
    char* end = std::to_chars(size_line, size_line + sizeof size_line - 2, bytes.size(), 16).ptr;
    *end++ = '\r';
    *end++ = '\n';
    static constexpr char kCrlf[] = "\r\n";
    std::array<iovec, 3> parts{{{size_line, static_cast<std::size_t>(end - size_line)},
                                {const_cast<char*>(bytes.data()), bytes.size()},
                                {const_cast<char*>(kCrlf), 2}}};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t first = 0;
    while (first < parts.size()) {
        msghdr message{};
        message.msg_iov = parts.data() + first;
        message.msg_iovlen = parts.size() - first;
        const ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) {
            auto left = static_cast<std::size_t>(sent);
            while (first < parts.size() && left >= parts[first].iov_len) left -= parts[first++].iov_len;
            if (first < parts.size()) {
                parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
                parts[first].iov_len -= left;
            }
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (wait.count() <= 0) return false;
        pollfd writable{socket, POLLOUT, 0};
        if (::poll(&writable, 1, static_cast<int>(wait.count())) < 0 && errno != EINTR) return false;
    }
    return true;
}

}  // namespace

ReplyStream::ReplyStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
ReplyStream::ReplyStream(ReplyStream&&) noexcept = default;
ReplyStream& ReplyStream::operator=(ReplyStream&& other) noexcept {
    if (this != &other) {
        ReplyStream ending(std::move(*this));
        state_ = std::move(other.state_);
    }
    return *this;
}

ReplyStream::~ReplyStream() {
    if (!state_) return;
    std::lock_guard lock(state_->write_mutex);
    state_->lent_socket = -1;  // the connection writes again: the end of the body
    state_->hand_over(std::string());
}

bool ReplyStream::push(std::string chunk) {
    if (!state_ || state_->gone) return false;
    if (chunk.empty()) return true;
    State& state = *state_;
    std::lock_guard lock(state.write_mutex);
    if (state.lent_socket < 0) {
        state.hand_over(std::move(chunk));
    } else {
        if (!write_body_chunk(state.lent_socket, chunk, state.write_timeout)) state.gone = true;
        state.recycle(chunk);
    }
    return !state.gone;
}

std::string ReplyStream::buffer() {
    if (!state_) return {};
    std::lock_guard lock(state_->spare_mutex);
    if (state_->spare.empty()) return {};
    std::string out = std::move(state_->spare.back());
    state_->spare.pop_back();
    return out;
}

}  // namespace tarnlex::http
