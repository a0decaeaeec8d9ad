/*
 * Relays loopback connections through one background thread: each accepted client gets its own
 * connection to the server, and poll tells the thread which side has bytes to carry. The test's
 * thread talks to it through atomic flags and counters, and writes to an eventfd to wake it when a
 * cut or the end is due. The socket pairs belong to the thread until the destructor has joined it.
 */
#include "support/tcp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tarnlex::testing {

namespace {

int loopback_socket(std::uint16_t port, bool listen) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 with listen lets the kernel choose a free port, which the constructor then reads
    // back.
    const bool ok = listen ? ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 8) == 0
                           : ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (!ok) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

struct TcpRelay::Impl {
    std::uint16_t server_port = 0;
    int listener = -1;
    int wake = -1;
    std::uint16_t port = 0;
    std::atomic<bool> held{false};
    std::atomic<std::uint64_t> server_bytes{0}, dropped{0};
    std::atomic<bool> cutting{false}, stopping{false};
    std::mutex mu;
    std::vector<std::pair<int, int>> pairs;  // client, server
    std::thread loop;

    void run() {
        std::vector<char> buf(65536);
        while (!stopping) {
            // Slots 0 and 1 are the listener and the wake-up; pair k sits at 2+2k (client) and
            // 3+2k (server). Two pairs make six entries, walked below at i = 2 and 4.
            std::vector<pollfd> fds{{listener, POLLIN, 0}, {wake, POLLIN, 0}};
            {
                std::lock_guard l(mu);
                for (auto [c, s] : pairs) {
                    fds.push_back({c, POLLIN, 0});
                    fds.push_back({s, POLLIN, 0});
                }
            }
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[1].revents) {
                // Reading resets the eventfd to zero; left unread, it would make each later poll
                // return at once.
                std::uint64_t n;
                [[maybe_unused]] auto r = ::read(wake, &n, sizeof n);
            }
            std::lock_guard l(mu);
            // exchange takes the request and clears it, so cuts asked for before this point count
            // as one. The round ends here because fds still lists the closed sockets; a client
            // waiting on the listener is accepted in the next round.
            if (cutting.exchange(false)) {
                for (auto [c, s] : pairs) ::close(c), ::close(s);
                pairs.clear();
                continue;
            }
            std::vector<std::pair<int, int>> live;
            if (fds[0].revents & POLLIN) {
                int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                int s = c < 0 ? -1 : loopback_socket(server_port, false);
                // The new pair has no slot in this round's fds; it is polled from the next one.
                if (s >= 0) live.emplace_back(c, s);
                else if (c >= 0) ::close(c);
            }
            for (std::size_t i = 2; i + 1 < fds.size(); i += 2) {
                const int c = fds[i].fd, s = fds[i + 1].fd;
                bool open = true;
                // Any event counts, hang-ups and errors included: the read then gives 0 or less
                // and both sides are closed.
                if (fds[i].revents) {
                    auto n = ::read(c, buf.data(), buf.size());
                    // While held, the client's bytes are still read, so its sends keep succeeding
                    // as if the network had swallowed them.
                    if (n <= 0) open = false;
                    else if (held) dropped += n;
                    else open = ::send(s, buf.data(), n, MSG_NOSIGNAL) == n;
                }
                if (open && fds[i + 1].revents) {
                    auto n = ::read(s, buf.data(), buf.size());
                    if (n <= 0) open = false;
                    else {
                        open = ::send(c, buf.data(), n, MSG_NOSIGNAL) == n;
                        if (held) server_bytes += n;
                    }
                }
                if (open) live.emplace_back(c, s);
                else ::close(c), ::close(s);
            }
            pairs = std::move(live);
        }
    }
    void poke() {
        // Callers set their flag before this write; the other way round, the thread could wake,
        // see no flag and go back to an endless poll.
        std::uint64_t one = 1;
        [[maybe_unused]] auto r = ::write(wake, &one, sizeof one);
    }
};

TcpRelay::TcpRelay(std::uint16_t server_port) : impl_(std::make_unique<Impl>()) {
    impl_->server_port = server_port;
    impl_->listener = loopback_socket(0, true);
    if (impl_->listener < 0) throw std::runtime_error("the relay could not listen on 127.0.0.1");
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&a), &len);
    impl_->port = ntohs(a.sin_port);
    impl_->wake = ::eventfd(0, EFD_CLOEXEC);
    // Started last, since run() reads the fields set above without a lock.
    impl_->loop = std::thread([i = impl_.get()] { i->run(); });
}

TcpRelay::~TcpRelay() {
    impl_->stopping = true;
    impl_->poke();
    impl_->loop.join();
    for (auto [c, s] : impl_->pairs) ::close(c), ::close(s);
    ::close(impl_->listener);
    ::close(impl_->wake);
}

std::uint16_t TcpRelay::port() const { return impl_->port; }

void TcpRelay::hold_client() {
    // Counters are cleared before held is set, so they start from this hold.
    impl_->server_bytes = 0;
    impl_->dropped = 0;
    impl_->held = true;
}

std::uint64_t TcpRelay::server_bytes_since_hold() const { return impl_->server_bytes; }

std::uint64_t TcpRelay::dropped_client_bytes() const { return impl_->dropped; }

void TcpRelay::cut() {
    // Only asks for the cut: the connections may still be open when this returns.
    impl_->cutting = true;
    impl_->poke();
}

}  // namespace tarnlex::testing
