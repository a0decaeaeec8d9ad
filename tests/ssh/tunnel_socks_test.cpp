/*
 * Checks both directions of forwarding over a real sshd, speaking raw bytes on loopback sockets.
 * For reverse tunnels, a command on the host connects to a port the server listens on, and that
 * port number selects the local target. For SOCKS5, a local client talks to a listener that
 * reaches the target through the pool's connection. An HTTP stub plays the target in both
 * directions. SOCKS listeners are found by host id alone, so the cases stop theirs when done. The
 * last case checks how the owner of a loopback peer is looked up.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ssh/file_io.h"
#include "ssh/loopback_peer.h"
#include "ssh/socks.h"
#include "ssh_test_support.h"
#include "support/http_stub.h"

namespace tarnlex::ssh::test {
namespace {

// The caller owns the returned descriptor; on failure the socket is closed here and -1 comes back.
int connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// MSG_NOSIGNAL turns a write to a closed peer into a failed assertion; without it SIGPIPE would
// end the whole test program.
void send_bytes(int fd, std::string_view bytes) { ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }

// TCP may deliver a reply in pieces, so this reads on until n bytes are there. It takes no more
// than n, which leaves later data for the next step; a shorter result means the peer closed or the
// read failed.
std::string recv_bytes(int fd, std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        auto r = ::recv(fd, out.data() + got, n - got, 0);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
}

// Until the peer closes, or `needle` arrived.
std::string recv_all(int fd, std::string_view needle = {}) {
    std::string out;
    char buf[4096];
    // The search covers everything received so far, so a needle split over two reads is still
    // found.
    while (needle.empty() || out.find(needle) == std::string::npos) {
        auto r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0) break;
        out.append(buf, static_cast<std::size_t>(r));
    }
    return out;
}

// The body repeats the requested path, so a match proves that this very request got through.
testing::HttpStub hello_stub() {
    return testing::HttpStub([](const testing::StubRequest& r) { return testing::StubResponse{200, "hello " + r.target, {}}; });
}

TEST(ReverseTunnels, TheProxyTunnelOfAConnectReachesTheLocalTargetByExactPort) {
    testing::SshdFixture sshd;
    SKIP_WITHOUT_SSHD(sshd);
    auto stub = hello_stub();
    SshConnectionPool pool;
    auto request = request_for(sshd, "h");
    // With a target set, connecting also asks the server for a forward and records the port it was
    // given.
    request.local_proxy_target = "127.0.0.1:" + std::to_string(stub.port());
    ASSERT_TRUE(pool.connect_with_cancel(request));
    auto conn = pool.get_connection("h");
    ASSERT_TRUE(conn->proxy_tunnel_port.has_value());
    auto port = *conn->proxy_tunnel_port;

    // --noproxy keeps curl away from proxies named in the environment, so it really connects to
    // the forwarded port.
    auto curl = exec_capture(pool, "h", fmt::format("curl -s --noproxy '*' http://127.0.0.1:{}/via-tunnel", port));
    ASSERT_TRUE(curl) << curl.error();
    EXPECT_EQ(curl->stdout_text, "hello /via-tunnel");

    // A second tunnel gets its own port and route; a port nobody asked for has none.
    auto mcp = pool.ensure_mcp_tunnel("h", "127.0.0.1:1");
    ASSERT_TRUE(mcp.has_value());
    EXPECT_NE(*mcp, port);
    // A later call with another target returns the existing tunnel, and the first target stays
    // recorded.
    EXPECT_EQ(pool.ensure_mcp_tunnel("h", "127.0.0.1:2"), mcp);
    EXPECT_EQ(conn->reverse_routes->target_for(port), request.local_proxy_target);
    // Picks a neighbouring port without a route: with the proxy at 40000 and the second tunnel at
    // 40001 it asks for 40002. Lookup must be exact, with no fallback to a known route.
    EXPECT_EQ(conn->reverse_routes->target_for(port + 1 == *mcp ? port + 2 : port + 1), std::nullopt);
    EXPECT_EQ(pool.reconnect_params("h")->mcp_tunnel_target, "127.0.0.1:1");
}

TEST(ReverseTunnels, ARefusedForwardLeavesTheConnectionUsable) {
    testing::SshdFixture sshd(testing::SshdFixture::Options{{"AllowTcpForwarding no"}});
    SKIP_WITHOUT_SSHD(sshd);
    SshConnectionPool pool;
    auto request = request_for(sshd, "h");
    request.local_proxy_target = "127.0.0.1:9";
    ASSERT_TRUE(pool.connect_with_cancel(request));
    // A refused forward does not fail the connect; it shows only as an unset port.
    EXPECT_FALSE(pool.get_connection("h")->proxy_tunnel_port.has_value());
    EXPECT_TRUE(exec_capture(pool, "h", "true"));
}

class Socks : public ConnectedSuite {
protected:
    // Without this the listener would outlive the case and be handed to the next one.
    void TearDown() override { socks::stop_listener(kHost); }
};

TEST_F(Socks, ConnectByDomainNameThroughTheHost) {
    auto stub = hello_stub();
    auto port = socks::ensure_listener(*pool_, kHost);
    ASSERT_TRUE(port) << port.error();
    EXPECT_EQ(socks::ensure_listener(*pool_, kHost), *port);  // one listener per host

    int fd = connect_loopback(*port);
    ASSERT_GE(fd, 0);
    // Version 5 offering two methods, 2 (user/password) and 0 (none); the listener must pick 0.
    // The explicit length keeps the zero byte in the string.
    send_bytes(fd, std::string("\x05\x02\x02\x00", 4));
    EXPECT_EQ(recv_bytes(fd, 2), std::string("\x05\x00", 2));
    // CONNECT with address type 3: a length byte, here 9 for "localhost", then the name. The port
    // follows high byte first, so 8080 goes out as 1f 90.
    std::string req = std::string("\x05\x01\x00\x03", 4) + static_cast<char>(9) + "localhost";
    req += static_cast<char>(stub.port() >> 8);
    req += static_cast<char>(stub.port() & 0xff);
    send_bytes(fd, req);
    // Exactly the ten bytes of the success reply are read, so that tunnelled data stays in the
    // socket.
    EXPECT_EQ(recv_bytes(fd, 10), std::string("\x05\x00\x00\x01\0\0\0\0\0\0", 10));
    send_bytes(fd, "GET /through-socks HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto answer = recv_all(fd, "hello /through-socks");
    ::close(fd);
    EXPECT_NE(answer.find("hello /through-socks"), std::string::npos) << answer;
}

TEST_F(Socks, RefusalsAndReplyCodes) {
    auto port = socks::ensure_listener(*pool_, kHost);
    ASSERT_TRUE(port) << port.error();
    struct Case {
        std::string name, greeting, request, expect;
    };
    const std::string ok_greeting("\x05\x01\x00", 3);
    const std::string ipv4_tail("\x01\x7f\x00\x00\x01\x00\x50", 7);
    for (const auto& c : std::vector<Case>{
             {"only user/password offered", std::string("\x05\x01\x02", 3), "", std::string("\x05\xff", 2)},
             {"BIND", ok_greeting, std::string("\x05\x02\x00", 3) + ipv4_tail, std::string("\x05\x00\x05\x07", 4)},
             {"UDP ASSOCIATE", ok_greeting, std::string("\x05\x03\x00", 3) + ipv4_tail, std::string("\x05\x00\x05\x07", 4)},
             {"bad address type", ok_greeting, std::string("\x05\x01\x00\x09", 4), std::string("\x05\x00\x05\x08", 4)},
         }) {
        SCOPED_TRACE(c.name);
        int fd = connect_loopback(*port);
        ASSERT_GE(fd, 0);
        send_bytes(fd, c.greeting);
        if (!c.request.empty()) send_bytes(fd, c.request);
        // Without a needle this returns once the connection ends, so the case also relies on
        // refused clients being disconnected.
        auto got = recv_all(fd);
        ::close(fd);
        // Only the start is compared: the greeting's answer, then version 5 with code 7 (command
        // not supported) or 8 (address type not supported).
        EXPECT_EQ(got.substr(0, c.expect.size()), c.expect);
    }
}

TEST(SocksDisconnected, AHostWithoutConnectionAnswersFailure) {
    SshConnectionPool pool;
    // The listener starts even without a connection; the failure reaches the client only as the
    // answer to its CONNECT.
    auto port = socks::ensure_listener(pool, "offline");
    ASSERT_TRUE(port) << port.error();
    int fd = connect_loopback(*port);
    ASSERT_GE(fd, 0);
    send_bytes(fd, std::string("\x05\x01\x00", 3));
    send_bytes(fd, std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50", 10));
    // Two bytes accept the greeting and ten carry reply code 1, general failure; nothing may
    // follow them.
    EXPECT_EQ(recv_all(fd), std::string("\x05\x00\x05\x01\x00\x01\0\0\0\0\0\0", 12));
    ::close(fd);
    socks::stop_listener("offline");
    EXPECT_FALSE(socks::listener_port("offline").has_value());
}

TEST(LoopbackPeer, TheKernelNamesTheOwnerOfTheConnectingSocket) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at 0, so the kernel picks a free one, which is read back before
    // connecting.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    int client = connect_loopback(ntohs(a.sin_port));
    int accepted = ::accept(listener, nullptr, nullptr);
    auto uid = loopback_peer_uid(accepted);
    ASSERT_TRUE(uid.has_value()) << "sock_diag gave no answer";
    // Both ends belong to this process, so the owner must be its own effective user.
    EXPECT_EQ(*uid, ::geteuid());
    ::close(accepted);
    ::close(client);
    ::close(listener);
}

}  // namespace
}  // namespace tarnlex::ssh::test
