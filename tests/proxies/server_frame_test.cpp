// The local proxies' server frame against real sockets: ports with the instance offset, start and
// stop, bind failures, the body limit, routing, the Host and Origin refusals, streamed answers and
// a server that dies under the proxy.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <dirent.h>
#include <future>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "support/eventually.h"
#include "core/json_utils.h"
#include "http/client.h"
#include "ipc/runtime.h"
#include "proxies/anthropic_chat/proxy.h"
#include "proxies/limits.h"
#include "proxies/server_frame.h"
#include "support/ports.h"

namespace tarnlex::proxies {
namespace {

using namespace std::chrono_literals;

// A frame whose port is a free one: base 1, offset to reach it.
std::uint32_t offset_to(std::uint16_t port, std::uint16_t base) { return static_cast<std::uint16_t>(port - base); }

using tarnlex::testing::eventually;

// One server on a loopback port, with an echo route plus the routes a test adds. The order of the
// members matters: the constructor reads port to work out the offset, so port is declared before
// server, and handled outlives server because it is declared ahead of it.
struct Frame {
    std::atomic<int> handled{0};
    std::uint16_t port = testing::free_loopback_port();
    ProxyServer server;
    // The server binds base plus offset, so a free port 41000 is reached as 1000 + 40000.
    explicit Frame(std::vector<Route> extra = {})
        : server(config(std::move(extra)), offset_to(port, 1000)) {}

    FrameConfig config(std::vector<Route> extra) {
        FrameConfig c{"测试代理", "[test-proxy]", "tarnlex_lib::services::test_proxy", 1000, {}};
        // The handler keeps this. That stays valid because the atomic member makes Frame neither
        // copyable nor movable.
        c.routes.push_back({"POST", "/v1/echo", [this](http::ServerRequest r, http::ReplySender reply) {
                                ++handled;
                                // The answer shows what reached the handler: a three-byte body
                                // gives "3:/v1/echo".
                                std::move(reply).send(http::ServerReply::text(200, std::to_string(r.body.size()) + ":" + r.path));
                            }});
        for (auto& r : extra) c.routes.push_back(std::move(r));
        return c;
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

// Sends one blocking request. A transport failure is recorded as a test failure and gives a
// default Response, so the caller's own check still runs; an HTTP error status is an ordinary
// result here.
http::Response call(const std::string& method, const std::string& url, std::string body = {}, http::Headers headers = {}) {
    http::Request req;
    req.method = method;
    req.url = url;
    req.body = std::move(body);
    req.headers = std::move(headers);
    auto res = http::send(req);
    EXPECT_TRUE(res) << res.error().message;
    return res ? *res : http::Response{};
}

TEST(ProxyFrame, PortsCarryTheInstanceOffsetAlsoWhileStopped) {
    for (std::uint32_t offset : {0u, 2u, 3u}) {
        anthropic_chat::AnthropicChatProxy proxy(offset);
        const auto status = proxy.status();
        EXPECT_FALSE(status.running);
        EXPECT_EQ(status.port, 15900 + offset);
        // The comparison is on text, so the order of the keys and the two nulls are checked as
        // well as the values.
        EXPECT_EQ(core::dump_json(anthropic_chat::to_json(status)), R"({"running":false,"port":)" + std::to_string(15900 + offset) +
                                                               R"(,"upstream":null,"model":null})");
    }
    // The port is computed in 16 bits.
    EXPECT_EQ(anthropic_chat::AnthropicChatProxy(65536u - 15900u + 7u).port(), 7);
}

TEST(ProxyFrame, StartAndStopAreIdempotent) {
    Frame f;
    EXPECT_FALSE(f.server.running());
    auto first = f.server.start();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, f.port);
    // A start on a running server hands back the same port. Binding again would fail, since the
    // server itself holds it.
    EXPECT_EQ(f.server.start().value(), f.port);
    EXPECT_TRUE(f.server.running());
    EXPECT_EQ(call("GET", f.url("/health")).body, "ok");
    EXPECT_TRUE(f.server.stop());
    EXPECT_TRUE(f.server.stop());
    EXPECT_FALSE(f.server.running());
    // The port is free once stop returns, so a start binds it again at once.
    EXPECT_FALSE(testing::loopback_port_accepts(f.port));
    ASSERT_TRUE(f.server.start());
    EXPECT_EQ(call("GET", f.url("/health")).body, "ok");
}

TEST(ProxyFrame, ATakenPortGivesTheBindMessageAndALaterStartRetries) {
    Frame f;
    // The test takes the port first with a plain listening socket, so the bind inside start has to
    // fail.
    int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(f.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    auto refused = f.server.start();
    ASSERT_FALSE(refused);
    // Only the prefix is compared, because the system's own reason follows it.
    EXPECT_TRUE(refused.error().starts_with("测试代理绑定 127.0.0.1:" + std::to_string(f.port) + " 失败: ")) << refused.error();
    EXPECT_FALSE(f.server.running());
    ::close(blocker);
    // The blocker is gone, so this passes only if the failed start left nothing behind that stops
    // another.
    EXPECT_TRUE(f.server.start());
    EXPECT_TRUE(f.server.running());
}

TEST(ProxyFrame, RoutesMethodsAndTheBodyLimit) {
    Frame f;
    ASSERT_TRUE(f.server.start());
    // The query is cut off before routing: the handler sees the bare path and the three bytes of
    // "abc".
    EXPECT_EQ(call("POST", f.url("/v1/echo?beta=true"), "abc").body, "3:/v1/echo");
    // A known path with the wrong method gives 405, while an unknown path gives 404 with an empty
    // body.
    EXPECT_EQ(call("GET", f.url("/v1/echo")).status, 405);
    EXPECT_EQ(call("POST", f.url("/health")).status, 405);
    const auto missing = call("POST", f.url("/other"), "x");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "");

    // The limit is inclusive: a body of exactly kMaxRequestBody bytes passes and one byte more
    // gives 413.
    const auto at_limit = call("POST", f.url("/v1/echo"), std::string(limits::kMaxRequestBody, 'a'));
    EXPECT_EQ(at_limit.status, 200);
    EXPECT_EQ(at_limit.body, std::to_string(limits::kMaxRequestBody) + ":/v1/echo");
    const auto over = call("POST", f.url("/v1/echo"), std::string(limits::kMaxRequestBody + 1, 'a'));
    EXPECT_EQ(over.status, 413);
    // Two calls got through, "abc" and the body at the limit. The 405, 404 and 413 answers never
    // reached the handler.
    EXPECT_EQ(f.handled.load(), 2);
}

TEST(ProxyFrame, ForeignHostsAndPagesAreRefusedBeforeAnyHandler) {
    Frame f;
    ASSERT_TRUE(f.server.start());
    const std::string port = std::to_string(f.port);
    struct Case {
        http::Headers headers;
        int status;
    };
    // A Host must name the loopback with the server's own port, in either letter case; a missing
    // or different port is refused. The Origin rows leave the Host alone, so the Origin by itself
    // causes their 403.
    const std::vector<Case> cases = {
        {{}, 200},
        {{{"Host", "localhost:" + port}}, 200},
        {{{"Host", "LOCALHOST:" + port}}, 200},
        {{{"Host", "attacker.example:" + port}}, 403},  // a rebound name
        {{{"Host", "127.0.0.1"}}, 403},
        {{{"Host", "127.0.0.1:1"}}, 403},
        {{{"Origin", "https://attacker.example"}}, 403},
        {{{"Origin", "null"}}, 403},
    };
    int expected_handled = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(call("POST", f.url("/v1/echo"), "{}", c.headers).status, c.status)
            << (c.headers.empty() ? "" : c.headers[0].first + ": " + c.headers[0].second);
        // Counted from the table, so a new row needs no second edit. With these rows the handler
        // runs three times.
        if (c.status == 200) ++expected_handled;
    }
    EXPECT_EQ(f.handled.load(), expected_handled);
}

// The request is parked inside its handler, the server is stopped, and only then is the handler
// let go. The client can read "finished" only if stop left its connection open.
TEST(ProxyFrame, AStopLetsTheAnswerInFlightFinish) {
    // Shared with the handler's task, which may still be unwinding when the client has its answer.
    struct Gate {
        // Guards both flags. One condition variable serves both directions, so each side waits on
        // its own flag and is not misled by the other's wake-up.
        std::mutex mu;
        std::condition_variable cv;
        bool in_handler = false, release = false;
        std::promise<void> done;
    };
    auto gate = std::make_shared<Gate>();
    Frame f({{"POST", "/v1/slow", [gate](http::ServerRequest, http::ReplySender reply) {
                  // The wait happens in a task of its own, so the route handler returns at once.
                  // The lambda is mutable because sending consumes the reply.
                  ipc::spawn_blocking([gate, reply = std::move(reply)]() mutable {
                      {
                          std::unique_lock lock(gate->mu);
                          gate->in_handler = true;
                          gate->cv.notify_all();
                          gate->cv.wait(lock, [&] { return gate->release; });
                      }
                      std::move(reply).send(http::ServerReply::text(200, "finished"));
                      gate->done.set_value();
                  });
              }}});
    ASSERT_TRUE(f.server.start());
    auto handled = gate->done.get_future();
    // The call blocks until the answer comes, so it needs its own thread while this one stops the
    // server.
    std::thread client([&] { EXPECT_EQ(call("POST", f.url("/v1/slow"), "x").body, "finished"); });
    {
        std::unique_lock lock(gate->mu);
        // Without this wait the stop could come before the request was accepted, and there would
        // be no answer in flight.
        gate->cv.wait(lock, [&] { return gate->in_handler; });
    }
    ASSERT_TRUE(f.server.stop());
    // New connections are already refused although one answer is still pending.
    EXPECT_FALSE(testing::loopback_port_accepts(f.port));
    {
        std::lock_guard lock(gate->mu);
        gate->release = true;
    }
    gate->cv.notify_all();
    client.join();
    handled.wait();
}

// The listening socket of a port in this process, or -1.
int listening_fd(std::uint16_t port) {
    DIR* dir = ::opendir("/proc/self/fd");
    int found = -1;
    while (dirent* entry = ::readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        int listening = 0;
        socklen_t optlen = sizeof listening;
        // atoi turns "." and ".." into 0, so the first test drops them along with the standard
        // streams. getsockname fails for descriptors that are not sockets.
        if (fd <= 2 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) continue;
        if (ntohs(a.sin_port) != port) continue;
        // Accepted connections share the listener's local port; SO_ACCEPTCONN tells the listener
        // from them.
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) == 0 && listening) found = fd;
    }
    ::closedir(dir);
    return found;
}

TEST(ProxyFrame, AServerThatDiesIsNoLongerReportedRunning) {
    Frame f;
    ASSERT_TRUE(f.server.start());
    const int fd = listening_fd(f.port);
    ASSERT_GE(fd, 0);
    // Shutting the listener down fails its pending accept for good.
    ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
    // The server notices the failure on its own time, so the state is polled.
    EXPECT_TRUE(eventually([&] { return !f.server.running(); }));
    // A start that still took the dead server for a running one would return the port without
    // listening, and the request below would fail.
    ASSERT_TRUE(f.server.start());
    EXPECT_EQ(call("GET", f.url("/health")).body, "ok");
}

}  // namespace
}  // namespace tarnlex::proxies
