#include "http/server.h"

#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

#include "ipc/runtime.h"
#include "support/raw_http.h"

namespace tarnlex::http {
namespace {

using testing::RawHttpClient;

// Waits for the server's end and keeps its reason.
struct StopWatch {
    std::mutex mutex;
    std::condition_variable cv;
    bool stopped = false;
    std::optional<std::string> reason;

    Server::StopHandler handler() {
        return [this](std::optional<std::string> why) {
            std::lock_guard lock(mutex);
            stopped = true;
            reason = std::move(why);
            cv.notify_all();
        };
    }
    bool wait() {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(30), [&] { return stopped; });
    }
};

struct Served {
    std::shared_ptr<Server> server;
    StopWatch watch;
    // The stop handler refers to watch: it must have run before watch goes.
    ~Served() {
        if (!server) return;
        server->stop();
        watch.wait();
    }
};

void serve(Served& s, RequestHandler handler, ServerOptions options = {}) {
    auto listener = bind_listener("127.0.0.1", 0);
    ASSERT_TRUE(listener) << listener.error();
    s.server = Server::start(std::move(*listener), std::move(handler), options, s.watch.handler());
}

TEST(HttpServer, AnswersRequestsInOrderOnOneKeptAliveConnection) {
    Served s;
    std::atomic<int> seen = 0;
    serve(s, [&](ServerRequest r, ReplySender reply) {
        ++seen;
        std::string auth = r.header("AUTHORIZATION") ? *r.header("authorization") : "-";
        std::move(reply).send(ServerReply::text(200, r.method + " " + r.path + " " + auth + " " + r.body + " " + r.peer));
    });
    RawHttpClient client(s.server->port());
    ASSERT_TRUE(client.connected());
    auto first = client.request("POST", "/a?x=1", {{"Authorization", "Bearer t"}}, "one");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->body, "POST /a Bearer t one 127.0.0.1");
    EXPECT_TRUE(first->keep_alive);
    auto second = client.request("GET", "/b");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "GET /b -  127.0.0.1");
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(s.server->connections(), 1u);
}

TEST(HttpServer, BodyLimitIsAnswered413BeforeTheHandler) {
    Served s;
    std::atomic<int> handled = 0;
    ServerOptions options;
    options.body_limit = 1024;
    serve(s, [&](ServerRequest r, ReplySender reply) {
        ++handled;
        std::move(reply).send(ServerReply::text(200, std::to_string(r.body.size())));
    }, options);

    RawHttpClient at_limit(s.server->port());
    auto ok = at_limit.request("POST", "/", {}, std::string(1024, 'x'));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, "1024");

    // Declared too large, and sent chunked (no length known before the body runs over).
    RawHttpClient declared(s.server->port());
    auto refused = declared.request("POST", "/", {}, std::string(1025, 'x'));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 413);
    EXPECT_TRUE(declared.closed_by_server());

    RawHttpClient chunked(s.server->port());
    chunked.write("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" + std::string(1024, 'y') +
                  "\r\n1\r\nz\r\n0\r\n\r\n");
    auto refused_chunked = chunked.read_reply();
    ASSERT_TRUE(refused_chunked);
    EXPECT_EQ(refused_chunked->status, 413);
    EXPECT_EQ(handled, 1);
}

TEST(HttpServer, ExpectContinueGetsItsInterimAnswer) {
    Served s;
    serve(s, [](ServerRequest r, ReplySender reply) { std::move(reply).send(ServerReply::text(200, r.body)); });
    RawHttpClient client(s.server->port());
    client.write("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    auto interim = client.read_reply();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    client.write("body");
    auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "body");
}

TEST(HttpServer, AnswersFromAnotherThreadAndADroppedSenderAnswers500) {
    Served s;
    serve(s, [](ServerRequest r, ReplySender reply) {
        if (r.path == "/drop") return;  // the sender goes with the handler's frame
        ipc::spawn_blocking([reply = std::move(reply)]() mutable {
            std::move(reply).send(ServerReply::json(202, {{"late", true}}));
        });
    });
    RawHttpClient client(s.server->port());
    auto late = client.request("GET", "/late");
    ASSERT_TRUE(late);
    EXPECT_EQ(late->status, 202);
    EXPECT_EQ(late->headers["content-type"], "application/json");
    EXPECT_EQ(late->body, R"({"late":true})");
    auto dropped = client.request("GET", "/drop");
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->status, 500);
}

TEST(HttpServer, StopClosesEveryConnectionAndReportsNoFailure) {
    Served s;
    std::mutex mutex;
    std::optional<ReplySender> parked;  // a request whose handler never answers
    std::condition_variable arrived;
    serve(s, [&](ServerRequest r, ReplySender reply) {
        if (r.path == "/park") {
            std::lock_guard lock(mutex);
            parked.emplace(std::move(reply));
            arrived.notify_all();
            return;
        }
        std::move(reply).send(ServerReply::text(200, "ok"));
    });
    RawHttpClient idle(s.server->port());
    ASSERT_TRUE(idle.request("GET", "/"));
    RawHttpClient waiting(s.server->port());
    waiting.write("GET /park HTTP/1.1\r\nHost: x\r\n\r\n");
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(30), [&] { return parked.has_value(); }));
    }
    s.server->stop();
    ASSERT_TRUE(s.watch.wait());
    EXPECT_FALSE(s.watch.reason);
    EXPECT_TRUE(idle.closed_by_server());
    EXPECT_TRUE(waiting.closed_by_server());
    std::move(*parked).send(ServerReply::text(200, "too late"));  // harmless once closed
}

TEST(HttpServer, APortThatIsTakenCannotBeBound) {
    auto first = bind_listener("127.0.0.1", 0);
    ASSERT_TRUE(first);
    auto second = bind_listener("127.0.0.1", first->port());
    EXPECT_FALSE(second);
    EXPECT_FALSE(bind_listener("not-an-address", 0));
}

}  // namespace
}  // namespace tarnlex::http
