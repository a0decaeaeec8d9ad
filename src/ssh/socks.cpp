/*
 * Runs a SOCKS5 server on a loopback port for each host and carries its connections through that
 * host's pooled SSH connection. ensure_listener binds the socket, registers a Listener and starts
 * serve, which accepts clients and gives each its own thread; handle_client does the handshake,
 * opens a forward channel and hands over to pipe_both_ways. registry_mu guards the map of
 * listeners and each Listener's mu guards its clients, finished threads and stopping flag; the two
 * are not held together. stop_listener undoes this in a set order and waits for the threads. The
 * pool is held by reference, so it must outlive them.
 */
#include "ssh/socks.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/say.h"
#include "core/try_context.h"
#include "core/text.h"
#include "secrets/private_files.h"
#include "ssh/limits.h"
#include "ssh/loopback_peer.h"
#include "ssh/pool_state.h"

namespace tarnlex::ssh::socks {

namespace {

constexpr std::string_view kSocksLog = "tarnlex_lib::ssh::socks";

using secrets::errno_text;
using secrets::UniqueFd;

enum : std::uint8_t { kRepOk = 0x00, kRepFailure = 0x01, kRepCommand = 0x07, kRepAddress = 0x08 };

// Fills buf within 10 s, or the error text.
Fallible<void> read_exact_timeout(int fd, std::uint8_t* buf, std::size_t n) {
    // Fixed once per call, so a client that sends single bytes cannot stretch the wait.
    auto deadline = Clock::now() + limits::kSocksHandshakeRead;
    std::size_t got = 0;
    while (got < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return std::unexpected(core::say("ssh.socks_timeout", "SOCKS 握手超时"));
        pollfd p{fd, POLLIN, 0};
        int rc = ::poll(&p, 1, static_cast<int>(left));
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return std::unexpected(core::say("ssh.socks_read_failed", "读取失败: {cause}", {errno_text(errno)}));
        if (rc == 0) return std::unexpected(core::say("ssh.socks_timeout", "SOCKS 握手超时"));
        // Asks for no more than is missing: bytes the client sends early must stay in the socket
        // for the next field or for pipe_both_ways.
        auto r = ::recv(fd, buf + got, n - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return std::unexpected(core::say("ssh.socks_read_failed", "读取失败: {cause}", {errno_text(errno)}));
        if (r == 0) return std::unexpected(core::say("ssh.socks_early_eof", "读取失败: early eof"));
        got += static_cast<std::size_t>(r);
    }
    return {};
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE could end the
        // process.
        auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void reply(int fd, std::uint8_t rep) {
    const char bytes[10] = {0x05, static_cast<char>(rep), 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    send_all(fd, std::string_view(bytes, sizeof bytes));
}

// Copies both ways until both directions ended; the channel's arrivals wake the poll.
Fallible<void> pipe_both_ways(int fd, SessionChannel& channel) {
    auto wake = std::make_shared<UniqueFd>(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!*wake) return std::unexpected("eventfd: " + errno_text(errno));
    // Set before the first look at the channel: an arrival after that look leaves the eventfd
    // readable and the poll returns at once.
    channel.set_arrival_hook([wake] {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake->get(), &one, sizeof one);
    });
    bool up_done = false, down_done = false;
    std::string buffer(limits::kChannelReadChunk, '\0');
    Fallible<void> outcome;
    while (!(up_done && down_done)) {
        // A deadline of now takes what is already queued and does not wait; waiting is left to the
        // poll below, which also watches the socket.
        while (auto m = channel.next(Clock::now())) {
            if (m->kind == ChannelMessage::Kind::Data || m->kind == ChannelMessage::Kind::ExtendedData) {
                if (!send_all(fd, m->bytes)) {
                    outcome = std::unexpected("写本地连接失败: " + errno_text(errno));
                    up_done = down_done = true;
                    break;
                }
            } else if (m->kind == ChannelMessage::Kind::Eof) {
                ::shutdown(fd, SHUT_WR);
                down_done = true;
            } else if (m->kind == ChannelMessage::Kind::Close) {
                // The far end is gone: nothing more can go either way.
                ::shutdown(fd, SHUT_WR);
                up_done = down_done = true;
                break;
            }
        }
        if (up_done && down_done) break;
        // poll skips a descriptor of -1. A socket at end of stream stays readable, so leaving it
        // in would make the loop spin.
        pollfd fds[2] = {{up_done ? -1 : fd, POLLIN, 0}, {wake->get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
            outcome = std::unexpected("poll: " + errno_text(errno));
            break;
        }
        if (fds[1].revents) {
            std::uint64_t n;
            [[maybe_unused]] auto r = ::read(wake->get(), &n, sizeof n);
        }
        if (fds[0].revents) {
            auto n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n > 0) {
                if (auto w = channel.write(std::string_view(buffer).substr(0, static_cast<std::size_t>(n))); !w) {
                    outcome = std::unexpected(w.error());
                    break;
                }
            } else if (n == 0) {
                (void)channel.send_eof();
                up_done = true;
            } else if (errno != EINTR) {
                outcome = std::unexpected(errno_text(errno));
                break;
            }
        }
    }
    channel.set_arrival_hook({});
    channel.close();
    return outcome;
}

Fallible<void> handle_client(int fd, SshConnectionPool& pool, const std::string& host_id) {
    std::uint8_t head[4];
    // The second byte gives the number of methods that follow. If it is 0 the list is empty,
    // nothing more is read and the client is refused below.
    TRY(read_exact_timeout(fd, head, 2));
    if (head[0] != 5) return std::unexpected(fmt::format("不是 SOCKS5（VER={}）", head[0]));
    std::vector<std::uint8_t> methods(head[1]);
    TRY(read_exact_timeout(fd, methods.data(), methods.size()));
    if (std::find(methods.begin(), methods.end(), 0x00) == methods.end()) {
        send_all(fd, std::string_view("\x05\xff", 2));
        return std::unexpected(std::string("客户端不支持无认证方式"));
    }
    // The length is spelled out because the literal contains a zero byte, at which a plain
    // conversion would stop after one character.
    if (!send_all(fd, std::string_view("\x05\x00", 2))) return std::unexpected("写握手应答失败: " + errno_text(errno));

    TRY(read_exact_timeout(fd, head, 4));
    if (head[0] != 5) return std::unexpected(fmt::format("请求 VER 非法（{}）", head[0]));
    if (head[1] != 1) {
        reply(fd, kRepCommand);
        return std::unexpected(fmt::format("仅支持 CONNECT（CMD={}）", head[1]));
    }
    std::string host;
    // Each accepted type must consume exactly its own address, since the two port bytes come
    // straight after it.
    switch (head[3]) {
    case 1: {
        std::uint8_t a[4];
        TRY(read_exact_timeout(fd, a, 4));
        host = fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
        break;
    }
    case 3: {
        std::uint8_t len;
        TRY(read_exact_timeout(fd, &len, 1));
        // The name goes to the channel as it came, so it is looked up at the far end and not on
        // this machine.
        std::string name(len, '\0');
        TRY(read_exact_timeout(fd, reinterpret_cast<std::uint8_t*>(name.data()), len));
        if (!core::is_valid_utf8(name)) return std::unexpected(std::string("域名不是合法 UTF-8"));
        host = std::move(name);
        break;
    }
    case 4: {
        in6_addr a{};
        TRY(read_exact_timeout(fd, reinterpret_cast<std::uint8_t*>(&a), 16));
        char text[INET6_ADDRSTRLEN];
        ::inet_ntop(AF_INET6, &a, text, sizeof text);
        host = text;
        break;
    }
    default:
        reply(fd, kRepAddress);
        return std::unexpected(fmt::format("不支持的地址类型 ATYP={}", head[3]));
    }
    std::uint8_t port_bytes[2];
    TRY(read_exact_timeout(fd, port_bytes, 2));
    // High byte first: 0x01 0xbb gives 1 * 256 + 187 = 443.
    std::uint16_t port = static_cast<std::uint16_t>(port_bytes[0] << 8 | port_bytes[1]);

    auto opened = [&]() -> Fallible<SessionChannel> {
        auto conn = pool.get_connection(host_id);
        if (!conn) return std::unexpected(fmt::format("Remote host {} 未连接", host_id));
        auto channel = conn->handle->open_forward_channel(host, port, "127.0.0.1", 0,
                                                          Clock::now() + limits::kChannelOpenTimeout);
        if (channel) return std::move(*channel);
        const auto& e = channel.error();
        if (e.kind == ChannelOpenError::Kind::Timeout)
            return std::unexpected(fmt::format("连接远端 {}:{} 超时（{}s）", host, port,
                                               std::chrono::duration_cast<std::chrono::seconds>(limits::kChannelOpenTimeout).count()));
        // Only a dead connection leaves the pool. A refusal or timeout concerns one target, and
        // the connection may still serve other clients.
        if (e.kind == ChannelOpenError::Kind::DeadConnection) {
            core::log::warn(kPoolLog, "[ssh] {} 开正向通道失败且连接已不可用，从池中剔除: {}", host_id, e.text);
            pool.evict(host_id);
        }
        return std::unexpected(channel_open_failure_text(e));
    }();
    if (!opened) {
        reply(fd, kRepFailure);
        return std::unexpected(core::say("ssh.socks_remote_failed", "远端连接 {host}:{port} 失败: {cause}", {host, std::to_string(port), opened.error()}));
    }
    // Must precede the copying: the client reads these ten bytes first and would take remote data
    // for the reply.
    reply(fd, kRepOk);
    TRY_CONTEXT(pipe_both_ways(fd, *opened), "ssh.pipe_ended", "管道结束: {cause}");
    return {};
}

bool is_loopback(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr) >> 24) == 127;
    if (a.ss_family == AF_INET6) return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr);
    return false;
}

std::string address_text(const sockaddr_storage& a) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (a.ss_family == AF_INET) {
        auto& in = reinterpret_cast<const sockaddr_in&>(a);
        ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
        return fmt::format("{}:{}", text, ntohs(in.sin_port));
    }
    if (a.ss_family == AF_INET6) {
        auto& in = reinterpret_cast<const sockaddr_in6&>(a);
        ::inet_ntop(AF_INET6, &in.sin6_addr, text, sizeof text);
        return fmt::format("[{}]:{}", text, ntohs(in.sin6_port));
    }
    return text;
}

// One host's listener with its clients.
struct Listener {
    std::string host_id;
    std::uint16_t port = 0;
    UniqueFd fd;
    std::thread accept_thread;
    std::mutex mu;
    std::condition_variable client_ended;
    // Lets stop_listener shut down each open socket; a thread removes its own entry when it ends.
    std::map<int, std::thread> clients;  // by socket
    // A thread cannot join itself, so an ending client thread leaves its handle here for serve or
    // stop_listener to join.
    std::vector<std::thread> finished;
    bool stopping = false;
};

std::mutex registry_mu;
std::map<std::string, std::shared_ptr<Listener>>& listener_registry() {
    static std::map<std::string, std::shared_ptr<Listener>> registry;
    return registry;
}

// Holds its own share of the Listener, which therefore survives stop_listener taking it out of the
// registry.
void serve(std::shared_ptr<Listener> self, SshConnectionPool& pool) {
    core::log::info(kSocksLog, "[socks] {} 本地 SOCKS5 已启动：127.0.0.1:{}", self->host_id, self->port);
    while (true) {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        int client = ::accept4(self->fd.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (client < 0 && (errno == EINTR || errno == ECONNABORTED)) continue;
        if (client < 0) {
            // stop_listener shuts the socket down to end the accept, so a failure is logged only
            // if stopping is not set.
            std::lock_guard l(self->mu);
            if (!self->stopping)
                core::log::warn(kSocksLog, "[socks] {} accept 失败，监听器退出: {}", self->host_id, errno_text(errno));
            break;
        }
        if (!is_loopback(peer)) {
            core::log::warn(kSocksLog, "[socks] {} 拒绝非回环来源 {}", self->host_id, address_text(peer));
            ::close(client);
            continue;
        }
        // Any local user can reach 127.0.0.1; only our own processes may ride the connection.
        if (auto uid = loopback_peer_uid(client); !uid || *uid != ::geteuid()) {
            core::log::warn(kSocksLog, "[socks] {} 拒绝其他用户的连接 {}（uid={}）", self->host_id, address_text(peer),
                            uid ? std::to_string(*uid) : "未知");
            ::close(client);
            continue;
        }
        // Held until the thread is stored: a client that ends at once needs the same lock to find
        // its entry in clients.
        std::lock_guard l(self->mu);
        // stop_listener has already gone through clients by now, so a later arrival would never be
        // shut down.
        if (self->stopping) {
            ::close(client);
            break;
        }
        self->clients[client] = std::thread([self, client, &pool] {
            if (auto r = handle_client(client, pool, self->host_id); !r)
                core::log::debug(kSocksLog, "[socks] {} 连接处理结束: {}", self->host_id, r.error());
            // Removal and close happen under one lock. Once closed, the number can be given to a
            // new socket, and stop_listener must not shut that one down through an old entry.
            std::lock_guard l(self->mu);
            if (auto it = self->clients.find(client); it != self->clients.end()) {
                self->finished.push_back(std::move(it->second));
                self->clients.erase(it);
            }
            ::close(client);
            self->client_ended.notify_all();
        });
        // Joining with mu held cannot deadlock: a thread gets into finished under mu and needs it
        // no more once it has let go.
        for (auto& t : self->finished) t.join();
        self->finished.clear();
    }
    std::lock_guard l(registry_mu);
    auto& reg = listener_registry();
    // After a stop, a new listener for the host may already be registered; the comparison keeps it
    // from being erased.
    if (auto it = reg.find(self->host_id); it != reg.end() && it->second == self) reg.erase(it);
}

}  // namespace

std::optional<std::uint16_t> listener_port(const std::string& host_id) {
    std::lock_guard l(registry_mu);
    auto& reg = listener_registry();
    if (auto it = reg.find(host_id); it != reg.end()) return it->second->port;
    return std::nullopt;
}

Fallible<std::uint16_t> ensure_listener(SshConnectionPool& pool, const std::string& host_id) {
    if (auto port = listener_port(host_id)) return *port;
    auto listener = std::make_shared<Listener>();
    listener->host_id = host_id;
    listener->fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    // sin_port stays 0, so the system picks a free port, which getsockname reads back below.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!listener->fd || ::bind(listener->fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener->fd.get(), SOMAXCONN) != 0)
        return std::unexpected(core::say("ssh.socks_bind_failed", "绑定本地 SOCKS 端口失败: {reason}", {errno_text(errno)}));
    socklen_t len = sizeof a;
    if (::getsockname(listener->fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return std::unexpected(core::say("ssh.socks_port_failed", "读取本地 SOCKS 端口失败: {reason}", {errno_text(errno)}));
    listener->port = ntohs(a.sin_port);
    std::lock_guard l(registry_mu);
    auto& reg = listener_registry();
    if (auto it = reg.find(host_id); it != reg.end()) return it->second->port;  // another won meanwhile
    reg[host_id] = listener;
    // Started under registry_mu, so stop_listener cannot find the listener before accept_thread is
    // set.
    listener->accept_thread = std::thread([listener, &pool] { serve(listener, pool); });
    return listener->port;
}

void stop_listener(const std::string& host_id) {
    std::shared_ptr<Listener> listener;
    {
        std::lock_guard l(registry_mu);
        auto& reg = listener_registry();
        auto it = reg.find(host_id);
        if (it == reg.end()) return;
        listener = it->second;
        reg.erase(it);
    }
    {
        std::lock_guard l(listener->mu);
        listener->stopping = true;
        // Shut down, not closed: this wakes a thread blocked on the socket, while the thread
        // itself still closes the descriptor.
        for (auto& [fd, t] : listener->clients) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(listener->fd.get(), SHUT_RDWR);
    // Once this returns no client can be added, which the wait for an empty map relies on.
    listener->accept_thread.join();
    std::vector<std::thread> done;
    {
        std::unique_lock l(listener->mu);
        listener->client_ended.wait(l, [&] { return listener->clients.empty(); });
        done.swap(listener->finished);
    }
    // After this no thread of the listener uses the pool.
    for (auto& t : done) t.join();
}

}  // namespace tarnlex::ssh::socks
