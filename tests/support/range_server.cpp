/*
 * Plays an HTTP server whose answers a handler decides. One thread accepts connections and gives
 * each its own thread, which reads the request head, records it, asks the handler for a script and
 * sends what that says. The recorded requests, the session list and the flags for release and stop
 * are shared under one mutex, and a condition variable wakes held answers. The destructor ends the
 * accepting thread first, then waits for the sessions.
 */
#include "support/range_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tarnlex::testing {
namespace {

// send() may take only part of the data, so this goes on until all is sent. MSG_NOSIGNAL turns a
// peer that has gone into a false result instead of a SIGPIPE that would end the test program.
bool send_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        ssize_t put = ::send(fd, data, n, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        data += put, n -= static_cast<std::size_t>(put);
    }
    return true;
}

std::string reason_of(int status) {
    switch (status) {
        case 200: return "OK";
        case 206: return "Partial Content";
        case 404: return "Not Found";
        case 416: return "Range Not Satisfiable";
        default: return "Status";
    }
}

}  // namespace

RangeScript serve_data(std::shared_ptr<const std::string> data, const RangeRequest& request, bool ignore_range) {
    RangeScript s;
    s.body = data;
    if (!ignore_range && request.range_start) {
        // A start equal to the size is already past the end: of 10 bytes, 9 is the last valid
        // start and 10 gives 416.
        if (*request.range_start >= data->size()) {
            s.status = 416;
            s.body = nullptr;
            return s;
        }
        s.status = 206;
        s.offset = *request.range_start;
    }
    return s;
}

struct RangeServer::Impl {
    Handler handler;
    int listener = -1;
    unsigned short port = 0;
    std::thread acceptor;
    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<RangeRequest> seen;
    std::vector<std::thread> sessions;
    bool released = false;
    bool stopping = false;
    // A count, not a flag, since several sessions can wait at their holds at once.
    int holding = 0;

    void serve(int fd) {
        std::string head;
        char buf[4096];
        // The head can arrive in several pieces, so reading goes on until its blank line. A peer
        // that closes earlier gets no answer and is not recorded.
        while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t got = ::recv(fd, buf, sizeof buf, 0);
            if (got <= 0) return;
            head.append(buf, static_cast<std::size_t>(got));
        }
        RangeRequest r;
        auto sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
        r.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
        for (std::size_t pos = head.find("\r\n") + 2; pos < head.size();) {
            auto end = head.find("\r\n", pos);
            std::string line = head.substr(pos, end - pos);
            pos = end + 2;
            if (line.size() > 6 && (line.starts_with("Range:") || line.starts_with("range:"))) {
                r.range = line.substr(line.find(':') + 1);
                while (!r.range.empty() && r.range.front() == ' ') r.range.erase(0, 1);
                // stoull stops at the dash, so "bytes=5-9" gives 5 and the end of the range is
                // ignored here.
                if (r.range.starts_with("bytes=")) r.range_start = std::stoull(r.range.substr(6));
            }
        }
        {
            std::lock_guard lock(mu);
            seen.push_back(r);
        }
        // Called without the lock, on the session's thread: a handler may call requests(), which
        // already includes this request, but calls for different connections can overlap.
        RangeScript s = handler(r);
        const std::string empty;
        const std::string& body = s.body ? *s.body : empty;
        // An offset beyond the body gives 0 here, where the plain unsigned subtraction would wrap
        // to a huge count.
        const std::uint64_t available = body.size() > s.offset ? body.size() - s.offset : 0;
        std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nConnection: close\r\n", s.status, reason_of(s.status), s.content_type);
        if (s.status == 206) out += fmt::format("Content-Range: bytes {}-{}/{}\r\n", s.offset, body.size() - 1, body.size());
        // The announced length need not match what is sent, so a script can promise more bytes
        // than the client will get.
        if (s.announce) out += fmt::format("Content-Length: {}\r\n", s.announced.value_or(available));
        out += "\r\n";
        if (!send_all(fd, out.data(), out.size())) return;
        std::uint64_t sent = 0;
        const std::uint64_t limit = std::min(available, s.cut_after);
        while (sent < limit) {
            // Only an exact match holds, which the clipping of pieces below ensures. With
            // hold_after 100000 and a longer body, the pieces are 65536 and 34464 bytes, then the
            // wait. A hold of 0 waits after the headers, and one at or beyond the limit is never
            // reached.
            if (sent == s.hold_after) {
                std::unique_lock lock(mu);
                ++holding;
                cv.wait(lock, [&] { return released || stopping; });
                --holding;
                if (stopping) return;
            }
            std::uint64_t piece = std::min<std::uint64_t>(limit - sent, 64 * 1024);
            if (s.hold_after > sent) piece = std::min(piece, s.hold_after - sent);
            if (!send_all(fd, body.data() + s.offset + sent, piece)) return;
            sent += piece;
        }
        if (s.cut_after < available) ::shutdown(fd, SHUT_RDWR);
    }
};

RangeServer::RangeServer(Handler handler) : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(impl_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(impl_->listener, 64);
    socklen_t len = sizeof addr;
    ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&addr), &len);
    impl_->port = ntohs(addr.sin_port);
    impl_->acceptor = std::thread([impl = impl_.get()] {
        while (true) {
            int fd = ::accept4(impl->listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR) continue;
                return;
            }
            std::lock_guard lock(impl->mu);
            // Checked under the same lock that the destructor takes to set it, so a connection
            // accepted during shutdown starts no session.
            if (impl->stopping) {
                ::close(fd);
                return;
            }
            impl->sessions.emplace_back([impl, fd] {
                impl->serve(fd);
                ::close(fd);
            });
        }
    });
}

RangeServer::~RangeServer() {
    {
        std::lock_guard lock(impl_->mu);
        impl_->stopping = true;
    }
    // Wakes sessions waiting at a hold; they see stopping and return, so the joins below do not
    // wait for a release().
    impl_->cv.notify_all();
    ::shutdown(impl_->listener, SHUT_RDWR);
    ::close(impl_->listener);
    // Joined before the sessions because this thread is the only one adding to that list;
    // afterwards it can be walked without the lock.
    impl_->acceptor.join();
    for (auto& t : impl_->sessions) t.join();
}

std::string RangeServer::url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", impl_->port, path); }

std::vector<RangeRequest> RangeServer::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->seen;
}

void RangeServer::release() {
    {
        std::lock_guard lock(impl_->mu);
        impl_->released = true;
    }
    impl_->cv.notify_all();
}

bool RangeServer::holding() const {
    std::lock_guard lock(impl_->mu);
    return impl_->holding > 0;
}

}  // namespace tarnlex::testing
