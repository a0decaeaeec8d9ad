// The bridge's loopback connection against peers that behave and peers that do not: which URLs
// it takes, what a closed kept connection reads as, and answers too large, cut off or never sent.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <functional>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "http/loopback_client.h"

namespace tarnlex::http {
namespace {

using namespace std::chrono_literals;

TEST(LoopbackUrl, OnlyPlainHttpToThisMachineWithAPort) {
    struct Case {
        std::string url;
        std::optional<std::string> text;  // none: refused
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:47800/mcp-rpc", "http://127.0.0.1:47800/mcp-rpc"},
        {"http://127.1.2.3:9/x", "http://127.1.2.3:9/x"},
        {"http://[::1]:47800/mcp-rpc", "http://[::1]:47800/mcp-rpc"},
        {"http://localhost:47800", "http://127.0.0.1:47800/"},
        {"https://127.0.0.1:47800/mcp-rpc", std::nullopt},
        {"http://192.168.1.2:47800/mcp-rpc", std::nullopt},
        {"http://example.com:80/mcp-rpc", std::nullopt},
        {"http://127.0.0.1/mcp-rpc", std::nullopt},
        {"http://127.0.0.1:0/mcp-rpc", std::nullopt},
        {"http://127.0.0.1:65536/mcp-rpc", std::nullopt},
        {"http://127.0.0.1:80x/mcp-rpc", std::nullopt},
        {"http://user:pw@127.0.0.1:47800/mcp-rpc", std::nullopt},
        {"http://127.0.0.1:47800/mcp-rpc?token=x", std::nullopt},
        {"http://[::1/mcp-rpc", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = parse_loopback_url(c.url);
        // A refusal is turned into nullopt, so one comparison covers both outcomes and a wrongly
        // accepted URL shows its text in the failure.
        EXPECT_EQ(parsed ? std::optional(parsed->text()) : std::nullopt, c.text) << c.url;
    }
}

// A listener on a free loopback port whose accepted connections a script handles, one at a time.
class ScriptedPeer {
public:
    using Script = std::function<void(int fd)>;
    // The accept thread starts last because it uses script_ and listener_ at once; port_ is
    // settled by then too, so url() is valid as soon as the constructor returns.
    explicit ScriptedPeer(Script script) : script_(std::move(script)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed port asks the system for a free one. getsockname() below then writes the
        // chosen port into the same struct, in network byte order.
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at);
        ::listen(listener_, 8);
        socklen_t size = sizeof at;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size);
        port_ = ntohs(at.sin_port);
        // A second client is accepted only after the script has returned and its descriptor is
        // closed. The script must not close fd itself, since the loop does.
        thread_ = std::thread([this] {
            for (;;) {
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) return;
                script_(fd);
                ::close(fd);
            }
        });
    }
    // Shutting the listener down makes the blocked accept4() fail, which ends the loop. The join
    // also waits for a script still running, so a script that blocks has to be released before its
    // peer is destroyed.
    ~ScriptedPeer() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    LoopbackUrl url() const { return *parse_loopback_url("http://127.0.0.1:" + std::to_string(port_) + "/call"); }

private:
    Script script_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// Reads up to the end of a request head and its short body (what the tests send fits one read).
std::string read_request(int fd) {
    // If the client closes or the read fails first, whatever came so far is returned, which is an
    // empty string when nothing was sent.
    std::string seen;
    char chunk[4096];
    while (seen.find("\r\n\r\n") == std::string::npos) {
        const auto got = ::read(fd, chunk, sizeof chunk);
        if (got <= 0) return seen;
        seen.append(chunk, static_cast<std::size_t>(got));
    }
    return seen;
}

// A client that went away must not end the test by SIGPIPE.
void send_text(int fd, const std::string& text) { (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

// Runs one operation of a connection to its end.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> operation) {
    // Nothing of the operation runs until io.run() below; use_future only provides the place where
    // its result will arrive.
    auto done = boost::asio::co_spawn(io, std::move(operation), boost::asio::use_future);
    // An io_context that has run out of work stays stopped, and run() would return at once.
    // Restarting it lets a test run several operations on the same io.
    io.restart();
    io.run();
    // run() returned because no work was left, so the future is ready here; an exception from the
    // coroutine is rethrown.
    return done.get();
}

LoopbackRequest post(std::string body, std::chrono::milliseconds timeout = 10s) {
    return {.method = "POST", .path = "/call", .headers = {{"Content-Type", "application/json"}}, .body = std::move(body), .timeout = timeout};
}

TEST(LoopbackConnection, KeepsOneConnectionForManyCallsAndSeesWhenThePeerClosedIt) {
    std::atomic<int> connections = 0;
    // The script runs on the peer's thread while the test reads the counter, hence the atomic.
    ScriptedPeer peer([&](int fd) {
        ++connections;
        // Two calls answered on the connection, then it is closed while idle.
        for (int i = 0; i < 2; ++i) {
            const auto request = read_request(fd);
            // An empty request means the client closed without asking. This also ends the script
            // for the last connection of the test, which sends nothing.
            if (request.empty()) return;
            // The request line is echoed as the body: "POST /call HTTP/1.1", sent with a
            // Content-Length of 19.
            const std::string body = request.substr(0, request.find("\r\n"));
            send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        }
    });
    boost::asio::io_context io;
    LoopbackConnection connection(io.get_executor());
    // Before any connect() the connection is open to nothing, and a request reports Closed instead
    // of connecting by itself.
    EXPECT_FALSE(connection.is_open_to(peer.url()));
    auto no_connection = run(io, connection.request(post("{}")));
    ASSERT_FALSE(no_connection);
    EXPECT_EQ(no_connection.error().kind, LoopbackFailure::Closed);

    ASSERT_TRUE(run(io, connection.connect(peer.url(), 5s)));
    for (int i = 0; i < 2; ++i) {
        auto reply = run(io, connection.request(post("{}")));
        ASSERT_TRUE(reply) << reply.error().cause;
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->body, "POST /call HTTP/1.1");
    }
    // Both calls went over the one accepted connection; a reconnect between them would have made
    // this 2.
    EXPECT_EQ(connections, 1);
    // The peer closes after its two answers; the next call must not go out on a dead connection.
    auto closed = run(io, connection.request(post("{}")));
    if (closed) FAIL() << "answered on a closed connection";
    EXPECT_EQ(closed.error().kind, LoopbackFailure::Closed);
    EXPECT_FALSE(connection.is_open_to(peer.url()));

    // Port 1 is only compared, never connected to. The connect() after it shows that the same
    // object can be used again after a Closed failure.
    auto other = *parse_loopback_url("http://127.0.0.1:1/call");
    ASSERT_TRUE(run(io, connection.connect(peer.url(), 5s)));
    EXPECT_TRUE(connection.is_open_to(peer.url()));
    EXPECT_FALSE(connection.is_open_to(other)) << "a connection to another port is not this URL's";
}

TEST(LoopbackConnection, HostilePeersEndTheCallWithAFailure) {
    struct Case {
        std::string what;
        ScriptedPeer::Script script;
        LoopbackRequest request;
        LoopbackFailure kind;
    };
    // The silent peer waits on this future. It is shared because the script is held in a
    // std::function, which needs a copyable callable.
    std::promise<void> released;
    auto release = released.get_future().share();
    const std::vector<Case> cases = {
        {"closes without answering", [](int fd) { read_request(fd); }, post("{}"), LoopbackFailure::Closed},
        {"answers half a head",
         [](int fd) {
             read_request(fd);
             send_text(fd, "HTTP/1.1 200 OK\r\nContent-Le");
         },
         post("{}"), LoopbackFailure::Other},
        {"cuts the body short",
         [](int fd) {
             read_request(fd);
             send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
         },
         post("{}"), LoopbackFailure::Other},
        {"sends more body than allowed",
         [](int fd) {
             read_request(fd);
             // The 5000 bytes are complete and well formed, so the 4096 limit set in the request
             // is what makes this call fail.
             send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'x'));
         },
         LoopbackRequest{.method = "GET", .path = "/hello", .timeout = 10s, .max_body_bytes = 4096}, LoopbackFailure::Other},
        {"never answers",
         [release](int fd) {
             read_request(fd);
             release.wait();
         },
         post("{}", 200ms), LoopbackFailure::Other},
        {"is not HTTP",
         [](int fd) {
             read_request(fd);
             send_text(fd, "SSH-2.0-OpenSSH_9.2\r\n");
         },
         post("{}"), LoopbackFailure::Other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedPeer peer(c.script);
        boost::asio::io_context io;
        LoopbackConnection connection(io.get_executor());
        ASSERT_TRUE(run(io, connection.connect(peer.url(), 5s)));
        auto reply = run(io, connection.request(c.request));
        ASSERT_FALSE(reply) << reply->status;
        EXPECT_EQ(reply.error().kind, c.kind) << reply.error().cause;
        EXPECT_FALSE(connection.is_open_to(peer.url())) << "a failed connection is not kept";
        // This must come before the end of the loop body, where the peer's destructor joins a
        // thread still blocked in release.wait(). The name check keeps it to one call, as a
        // promise set twice throws.
        if (c.what == "never answers") released.set_value();
    }

    // Nothing listens: the connection is refused.
    std::optional<LoopbackUrl> gone;
    {
        // The peer lives just long enough to obtain a port; once the block ends its listener is
        // closed and the URL points at nothing.
        ScriptedPeer peer([](int) {});
        gone = peer.url();
    }
    boost::asio::io_context io;
    LoopbackConnection connection(io.get_executor());
    auto refused = run(io, connection.connect(*gone, 5s));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, LoopbackFailure::Connect);
}

}  // namespace
}  // namespace tarnlex::http
