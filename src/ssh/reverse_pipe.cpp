/*
 * Joins channels that the SSH server opens for remote port forwarding to local TCP targets and
 * copies bytes both ways over non-blocking sockets. pump drives the work: it takes waiting
 * channels, lets accept build a Pipe for each, then runs step on the pipes and passes those that
 * have ended to finish. The libssh callbacks only fill a Pipe's buffer and flags, and step acts on
 * them. The local sockets sit in the shared ssh_event merely to wake the poll.
 */
#include "ssh/reverse_pipe.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/log.h"
#include "ssh/limits.h"

namespace tarnlex::ssh {

namespace {
constexpr std::string_view kReversePipeLogTarget = "tarnlex_lib::ssh::pool";

int on_local_event(socket_t, int, void*) { return 0; }  // dopoll only needs to wake up
}  // namespace

// libssh holds raw pointers to this object and to its callbacks member, so its address must not
// change until finish has detached them; pipes_ therefore stores it behind a unique_ptr.
struct ReversePipes::Pipe {
    ssh_channel channel = nullptr;
    ssh_channel_callbacks_struct callbacks{};
    int fd = -1;
    bool connecting = true;
    std::string target;
    std::string to_local;        // from the channel, not yet written to the socket
    bool channel_eof = false;    // the server side ended
    bool local_eof = false;      // the local side ended
    bool local_shut = false;     // our half-close toward the local target was sent
    bool failed = false;
    std::string error;
};

namespace {

// The return value tells libssh how many bytes were consumed. It is the full len even on overflow,
// so nothing stays behind in libssh's own buffer; the failed flag makes step end the pipe.
int on_channel_data(ssh_session, ssh_channel, void* data, uint32_t len, int, void* user) {
    auto& pipe = *static_cast<ReversePipes::Pipe*>(user);
    // A peer that sends faster than the local target reads would grow this without end.
    if (pipe.to_local.size() + len > limits::kMaxReversePipeBuffer) {
        pipe.failed = true;
        pipe.error = "本地目标读取过慢，隧道缓冲超过上限";
        return static_cast<int>(len);
    }
    pipe.to_local.append(static_cast<const char*>(data), len);
    return static_cast<int>(len);
}
void on_channel_eof(ssh_session, ssh_channel, void* user) { static_cast<ReversePipes::Pipe*>(user)->channel_eof = true; }
// A close counts as the end of data too, since a channel may close with no EOF before it; step
// still delivers what to_local holds.
void on_channel_close(ssh_session, ssh_channel, void* user) { static_cast<ReversePipes::Pipe*>(user)->channel_eof = true; }

// Starts a non-blocking connect to "host:port"; -1 with the error text on failure.
int connect_local(const std::string& target, std::string& error) {
    // The last colon splits host from port, so the IPv6 target "[::1]:8080" gives "[::1]" and
    // "8080"; the brackets come off below because getaddrinfo wants the bare address.
    auto colon = target.rfind(':');
    if (colon == std::string::npos) {
        error = "invalid target";
        return -1;
    }
    std::string host = target.substr(0, colon), port = target.substr(colon + 1);
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
        error = gai_strerror(rc);
        return -1;
    }
    error = "could not resolve to any address";
    int fd = -1;
    for (auto* ai = list; ai && fd < 0; ai = ai->ai_next) {
        fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) continue;
        // EINPROGRESS is the normal answer of a non-blocking connect, whose outcome step reads
        // later. Another error moves on to the next address, and its text is taken before close
        // can change errno.
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
            error = std::strerror(errno);
            ::close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(list);
    return fd;
}

}  // namespace

ReversePipes::ReversePipes(ssh_session session, ssh_event event, std::shared_ptr<RouteTable> routes)
    : session_(session), event_(event), routes_(std::move(routes)) {}

// finish uses both the session and the event, so both must still exist when this runs.
ReversePipes::~ReversePipes() {
    for (auto& p : pipes_) finish(*p);
}

void ReversePipes::pump() {
    // Only connections with a tunnel look for forwarded channels (the look-up resets the
    // session's error text).
    while (routes_ && !routes_->empty()) {
        int port = 0, originator_port = 0;
        char* originator = nullptr;
        ssh_channel ch = ssh_channel_open_forward_port(session_, 0, &port, &originator, &originator_port);
        if (originator) ssh_string_free_char(originator);
        if (!ch) break;
        accept(ch, port);
    }
    std::erase_if(pipes_, [&](std::unique_ptr<Pipe>& p) {
        if (step(*p)) return false;
        finish(*p);
        return true;
    });
}

void ReversePipes::accept(ssh_channel channel, int port) {
    auto target = routes_ ? routes_->target_for(static_cast<std::uint32_t>(port)) : std::nullopt;
    if (!target) {
        core::log::warn(kReversePipeLogTarget, "[ssh-rtunnel] 收到 forwarded-tcpip(port={}) 但无匹配路由，丢弃", port);
        ssh_channel_close(channel);
        ssh_channel_free(channel);
        return;
    }
    auto p = std::make_unique<Pipe>();
    p->channel = channel;
    p->target = *target;
    p->fd = connect_local(p->target, p->error);
    if (p->fd < 0) {
        core::log::warn(kReversePipeLogTarget, "[ssh-rtunnel] 连接本地目标 {} 失败: {}", p->target, p->error);
        ssh_channel_close(channel);
        ssh_channel_free(channel);
        return;
    }
    ssh_callbacks_init(&p->callbacks);
    p->callbacks.userdata = p.get();
    p->callbacks.channel_data_function = on_channel_data;
    p->callbacks.channel_eof_function = on_channel_eof;
    p->callbacks.channel_close_function = on_channel_close;
    ssh_set_channel_callbacks(channel, &p->callbacks);
    ssh_event_add_fd(event_, p->fd, POLLOUT, on_local_event, nullptr);
    pipes_.push_back(std::move(p));
}

bool ReversePipes::step(Pipe& p) {
    if (p.connecting) {
        pollfd q{p.fd, POLLOUT, 0};
        if (::poll(&q, 1, 0) <= 0) return true;
        int err = 0;
        socklen_t len = sizeof err;
        // The socket turns writable when the connect ends, well or badly; SO_ERROR holds the real
        // result, 0 when it worked.
        getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            core::log::warn(kReversePipeLogTarget, "[ssh-rtunnel] 连接本地目标 {} 失败: {}", p.target, std::strerror(err));
            return false;
        }
        p.connecting = false;
        // A connected socket with little to send is nearly always writable, so keeping POLLOUT
        // would wake the event loop without pause.
        ssh_event_remove_fd(event_, p.fd);
        ssh_event_add_fd(event_, p.fd, POLLIN, on_local_event, nullptr);
    }
    // Channel -> local.
    while (!p.to_local.empty()) {
        ssize_t n = ::send(p.fd, p.to_local.data(), p.to_local.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            p.failed = true;
            p.error = std::strerror(errno);
            break;
        }
        p.to_local.erase(0, static_cast<std::size_t>(n));
    }
    // The half-close waits until to_local is empty, as nothing can be sent after it; local_shut
    // keeps it to one call.
    if (p.channel_eof && p.to_local.empty() && !p.local_shut) {
        ::shutdown(p.fd, SHUT_WR);
        p.local_shut = true;
    }
    // Local -> channel, within the peer's window.
    while (!p.local_eof && !p.failed) {
        std::uint32_t window = ssh_channel_window_size(p.channel);
        if (window == 0) break;
        char buf[limits::kReversePipeChunk];
        // Reads no more than the peer's window takes: with 100 bytes of window left, at most 100
        // are read and the rest stays in the socket, which in turn slows the local sender.
        ssize_t n = ::recv(p.fd, buf, std::min<std::size_t>(sizeof buf, window), 0);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                p.failed = true;
                p.error = std::strerror(errno);
            }
            break;
        }
        if (n == 0) {
            p.local_eof = true;
            ssh_channel_send_eof(p.channel);
            break;
        }
        if (ssh_channel_write(p.channel, buf, static_cast<std::uint32_t>(n)) == SSH_ERROR) {
            p.failed = true;
            p.error = ssh_get_error(session_);
        }
    }
    if (p.failed) {
        core::log::debug(kReversePipeLogTarget, "[ssh-rtunnel] 隧道管道结束: {}", p.error);
        return false;
    }
    if (!ssh_channel_is_open(p.channel) && p.to_local.empty()) return false;
    // One ended direction leaves the other running; the pipe is done here only when both have
    // ended.
    return !(p.local_eof && p.local_shut);
}

void ReversePipes::finish(Pipe& p) {
    if (p.fd >= 0) {
        ssh_event_remove_fd(event_, p.fd);
        ::close(p.fd);
        p.fd = -1;
    }
    if (p.channel) {
        // Must come before the Pipe is destroyed, or libssh would keep a pointer to callbacks that
        // no longer exist.
        ssh_remove_channel_callbacks(p.channel, &p.callbacks);
        if (ssh_channel_is_open(p.channel)) ssh_channel_close(p.channel);
        ssh_channel_free(p.channel);
        p.channel = nullptr;
    }
}

}  // namespace tarnlex::ssh
