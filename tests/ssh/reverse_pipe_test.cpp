#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "ssh/file_io.h"
#include "ssh_test_support.h"

namespace tarnlex::ssh::test {
namespace {

// A local TCP service answering one connection with "pong:" and what it read.
class LocalStub {
public:
    LocalStub() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 4);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            char buf[64];
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            std::string reply = "pong:" + std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
            ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(c);
        });
    }
    ~LocalStub() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

TEST(ReverseTunnel, ForwardedChannelsReachTheirLocalTarget) {
    testing::SshdFixture sshd;
    SKIP_WITHOUT_SSHD(sshd);
    SshConnectionPool pool;
    ASSERT_TRUE(pool.connect_with_cancel(request_for(sshd, "h")));
    auto conn = pool.get_connection("h");
    auto remote_port = conn->handle->listen_forward("127.0.0.1", 0);
    ASSERT_TRUE(remote_port) << remote_port.error();
    ASSERT_GT(*remote_port, 0);
    LocalStub stub;
    conn->reverse_routes->insert(*remote_port, "127.0.0.1:" + std::to_string(stub.port()));

    auto talk = fmt::format("exec 3<>/dev/tcp/127.0.0.1/{}; printf ping >&3; cat <&3", *remote_port);
    auto r = exec_capture(pool, "h", "bash -c " + std::string("'") + talk + "'");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->stdout_text, "pong:ping");

    // A target that is down: the remote side sees the connection end, the SSH connection stays.
    conn->reverse_routes->insert(*remote_port, "127.0.0.1:1");
    auto down = exec_capture(pool, "h", "bash -c " + std::string("'") + talk + "'");
    ASSERT_TRUE(down) << down.error();
    EXPECT_EQ(down->stdout_text, "");
    EXPECT_TRUE(exec_capture(pool, "h", "true"));
}

// Keep-alives share libssh's one global-request slot with forward requests: a forward asked for
// right after a keep-alive (answered but not yet collected, or still pending) must still get its
// own answer and a port that really forwards.
TEST(ReverseTunnel, AForwardAskedAfterKeepAlivesGetsItsOwnAnswer) {
    testing::SshdFixture sshd;
    SKIP_WITHOUT_SSHD(sshd);
    PoolTiming timing;
    timing.watch_interval = std::chrono::hours(1);  // keep the watcher out of it
    // Keep-alives every few ticks of the I/O loop, so they overlap the forward requests too.
    timing.liveness = {std::chrono::milliseconds(20), 1000, std::chrono::minutes(1)};
    SshConnectionPool pool(timing);
    ASSERT_TRUE(pool.connect_with_cancel(request_for(sshd, "h")));
    auto conn = pool.get_connection("h");
    LocalStub stub;
    std::set<std::uint16_t> ports;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // The probe returns once the keep-alive's answer arrived, before libssh collected it.
        ASSERT_TRUE(conn->handle->probe_alive(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
        auto remote_port = conn->handle->listen_forward("127.0.0.1", 0);
        ASSERT_TRUE(remote_port) << remote_port.error();
        ASSERT_GT(*remote_port, 0);
        ports.insert(*remote_port);
        conn->reverse_routes->insert(*remote_port, "127.0.0.1:" + std::to_string(stub.port()));
    }
    EXPECT_EQ(ports.size(), 3u);  // each its own listener, none a port read from another answer
    auto talk = fmt::format("exec 3<>/dev/tcp/127.0.0.1/{}; printf ping >&3; cat <&3", *ports.rbegin());
    auto r = exec_capture(pool, "h", "bash -c '" + talk + "'");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->stdout_text, "pong:ping");
    EXPECT_FALSE(conn->handle->is_dead());
}

}  // namespace
}  // namespace tarnlex::ssh::test
