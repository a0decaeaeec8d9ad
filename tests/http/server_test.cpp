/*
 * Runs a real HTTP server on a free loopback port and checks what clients, handlers and stop
 * reports see of it. A test hands serve() a handler, which gets a request and a reply sender that
 * is used up by answering; the answer may come from the handler, from a blocking task or from the
 * test itself. Clients are either raw sockets, where exact bytes and closes matter, or the
 * library's own client. Served ties the server to the watch its stop handler writes to, and ends
 * the server before that watch goes. Test state touched from several threads is held under a mutex
 * or in atomics.
 */
#include "http/server.h"

#include "http/client.h"

#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

#include "core/cancel_signal.h"
#include "ipc/runtime.h"
#include "support/eventually.h"
#include "support/raw_http.h"

namespace tarnlex::http {
namespace {

using testing::RawHttpClient;

// Waits for the server's end and keeps its reason.
struct StopWatch {
    // Guards stopped and reason, which the server's stop handler writes from wherever it runs.
    std::mutex mutex;
    std::condition_variable cv;
    bool stopped = false;
    // Empty after an ordinary stop or when no stop has been reported yet, so check it only after
    // wait() has returned true.
    std::optional<std::string> reason;

    // The returned function keeps a pointer to this object, so the watch must stay at its address
    // until the handler has run.
    Server::StopHandler handler() {
        return [this](std::optional<std::string> why) {
            std::lock_guard lock(mutex);
            stopped = true;
            reason = std::move(why);
            // Notifying with the lock held keeps a waiter from returning, and so from destroying
            // the watch, before notify_all() is done.
            cv.notify_all();
        };
    }
    // Returns false if 30 seconds pass without a stop. Since stopped is never reset, a stop that
    // came earlier counts, and waiting again returns at once; Served relies on that after a test
    // has already waited.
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
        // The server stays null when binding failed. No handler was registered then, and waiting
        // for it would only run into the time limit.
        if (!server) return;
        // Tests that already stopped or drained the server come through here as well, so stop()
        // gets called on a server that has ended.
        server->stop();
        watch.wait();
    }
};

// Port 0 lets the system choose, so tests do not compete for a fixed port; they read the real one
// from server->port(). The Served object is filled in place because the stop handler points into
// it.
void serve(Served& s, RequestHandler handler, ServerOptions options = {}, ListenOptions listen = {}) {
    auto listener = bind_listener("127.0.0.1", 0, listen);
    ASSERT_TRUE(listener) << listener.error();
    s.server = Server::start(std::move(*listener), std::move(handler), options, s.watch.handler());
}

TEST(HttpServer, AnswersRequestsInOrderOnOneKeptAliveConnection) {
    Served s;
    std::atomic<int> seen = 0;
    serve(s, [&](ServerRequest r, ReplySender reply) {
        ++seen;
        // The two lookups use different letter case on purpose, and the client sends a third:
        // header names must match regardless of case.
        std::string auth = r.header("AUTHORIZATION") ? *r.header("authorization") : "-";
        std::move(reply).send(ServerReply::text(200, r.method + " " + r.path + " " + auth + " " + r.body + " " + r.peer));
    });
    RawHttpClient client(s.server->port());
    ASSERT_TRUE(client.connected());
    auto first = client.request("POST", "/a?x=1", {{"Authorization", "Bearer t"}}, "one");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    // The handler sees "/a" for a target of "/a?x=1", so the query is not part of path.
    EXPECT_EQ(first->body, "POST /a Bearer t one 127.0.0.1");
    EXPECT_TRUE(first->keep_alive);
    auto second = client.request("GET", "/b");
    ASSERT_TRUE(second);
    // Without an Authorization header the handler writes "-", and the empty body leaves two spaces
    // in a row before the peer address.
    EXPECT_EQ(second->body, "GET /b -  127.0.0.1");
    EXPECT_EQ(seen, 2);
    // Both requests were answered while the server counts a single connection, which shows that
    // the second did not open another.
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
    // Exactly 1024 bytes is still allowed; the limit is inclusive, and the next request with 1025
    // is the first size refused.
    auto ok = at_limit.request("POST", "/", {}, std::string(1024, 'x'));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, "1024");

    // Declared too large, and sent chunked (no length known before the body runs over).
    RawHttpClient declared(s.server->port());
    auto refused = declared.request("POST", "/", {}, std::string(1025, 'x'));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 413);
    // After a 413 the connection is not reused.
    EXPECT_TRUE(declared.closed_by_server());

    RawHttpClient chunked(s.server->port());
    // The chunk size 400 is hexadecimal for 1024, so the first chunk just fills the limit and the
    // single "z" makes 1025.
    chunked.write("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" + std::string(1024, 'y') +
                  "\r\n1\r\nz\r\n0\r\n\r\n");
    auto refused_chunked = chunked.read_reply();
    ASSERT_TRUE(refused_chunked);
    EXPECT_EQ(refused_chunked->status, 413);
    // Just the request at the limit reached the handler; both refusals were made without it.
    EXPECT_EQ(handled, 1);
}

TEST(HttpServer, ExpectContinueGetsItsInterimAnswer) {
    Served s;
    serve(s, [](ServerRequest r, ReplySender reply) { std::move(reply).send(ServerReply::text(200, r.body)); });
    RawHttpClient client(s.server->port());
    // Only the head goes out. The four body bytes are held back until the interim 100 has arrived,
    // as a client using Expect would do.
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
        // The sender moves into the task, so it outlives the handler's return. The lambda is
        // mutable because send() consumes the captured sender.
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
    // Sent over the connection that carried the late answer, so that connection went on working
    // after a reply from another thread.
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
    // One finished exchange leaves this connection open with nothing pending, the idle case for
    // the stop below.
    ASSERT_TRUE(idle.request("GET", "/"));
    RawHttpClient waiting(s.server->port());
    waiting.write("GET /park HTTP/1.1\r\nHost: x\r\n\r\n");
    {
        std::unique_lock lock(mutex);
        // Stopping before the handler holds the request would test a connection still being read
        // instead of one awaiting its answer.
        ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(30), [&] { return parked.has_value(); }));
    }
    s.server->stop();
    ASSERT_TRUE(s.watch.wait());
    // A requested stop carries no reason.
    EXPECT_FALSE(s.watch.reason);
    EXPECT_TRUE(idle.closed_by_server());
    EXPECT_TRUE(waiting.closed_by_server());
    std::move(*parked).send(ServerReply::text(200, "too late"));  // harmless once closed
}

// A request being answered is told when nobody will read its answer: its client closed, or the
// server stopped and closed the connection itself. A drain lets it finish and tells it nothing.
TEST(HttpServer, AHandlerWaitingToAnswerIsToldWhenNobodyWillReadIt) {
    enum class End { kClientCloses, kServerStops, kServerDrains };
    for (const End end : {End::kClientCloses, End::kServerStops, End::kServerDrains}) {
        const int which = static_cast<int>(end);
        Served s;
        std::mutex mutex;
        std::optional<ReplySender> parked;
        // Shared ownership keeps the signal readable after the request object that carried it is
        // gone.
        std::shared_ptr<const core::CancelSignal> hang_up;
        serve(s, [&](ServerRequest r, ReplySender reply) {
            std::lock_guard lock(mutex);
            hang_up = r.hang_up;
            parked.emplace(std::move(reply));
        });
        std::optional<RawHttpClient> client(std::in_place, s.server->port());
        client->write("GET /park HTTP/1.1\r\nHost: x\r\n\r\n");
        // The handler assigns hang_up on another thread, so the pointer is copied under the lock;
        // the signal itself is then queried without it.
        auto signal = [&] {
            std::lock_guard lock(mutex);
            return hang_up;
        };
        ASSERT_TRUE(tarnlex::testing::eventually([&] { return signal() != nullptr; })) << which;
        EXPECT_FALSE(signal()->cancelled()) << which;
        // Destroying the client closes its socket, with the request still unanswered.
        if (end == End::kClientCloses) client.reset();
        if (end == End::kServerStops) s.server->stop();
        if (end == End::kServerDrains) s.server->drain();
        if (end != End::kServerDrains) {
            EXPECT_TRUE(tarnlex::testing::eventually([&] { return signal()->cancelled(); })) << which;
        } else {
            // The drain has begun, yet the parked answer must still reach the client, and the
            // signal must stay unset afterwards too.
            std::move(*parked).send(ServerReply::text(200, "finished"));
            auto reply = client->read_reply();
            ASSERT_TRUE(reply) << which;
            EXPECT_EQ(reply->body, "finished");
            EXPECT_FALSE(signal()->cancelled()) << which;
        }
        std::lock_guard lock(mutex);
        if (parked) std::move(*parked).send(ServerReply::text(200, "too late"));
    }
}

// A server on a thread of its own serves as one on the pool: answers handed over from other
// threads, a body over the limit refused before the handler, a client that hangs up while its
// answer is awaited noticed, and every connection closed by the stop.
TEST(HttpServer, AServerOnItsOwnThreadServesAndEndsAsOneOnThePool) {
    Served s;
    std::mutex mutex;
    std::optional<ReplySender> parked;
    std::shared_ptr<const core::CancelSignal> hang_up;
    ServerOptions options;
    options.body_limit = 1024;
    serve(s, [&](ServerRequest r, ReplySender reply) {
        if (r.path == "/park") {
            std::lock_guard lock(mutex);
            hang_up = r.hang_up;
            parked.emplace(std::move(reply));
            return;
        }
        // The size is taken out of the request beforehand, so the task carries a number instead of
        // the whole body.
        ipc::spawn_blocking([reply = std::move(reply), size = r.body.size()]() mutable {
            std::move(reply).send(ServerReply::text(200, std::to_string(size)));
        });
    }, options, {.own_thread = true});

    RawHttpClient client(s.server->port());
    // An empty body, the smallest one and one exactly at the limit, all on the same connection.
    for (const std::size_t size : {0, 1, 1024}) {
        auto reply = client.request("POST", "/", {}, std::string(size, 'x'));
        ASSERT_TRUE(reply) << size;
        EXPECT_EQ(reply->body, std::to_string(size));
    }
    RawHttpClient too_much(s.server->port());
    auto refused = too_much.request("POST", "/", {}, std::string(1025, 'x'));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 413);
    EXPECT_TRUE(too_much.closed_by_server());

    std::optional<RawHttpClient> leaving(std::in_place, s.server->port());
    leaving->write("GET /park HTTP/1.1\r\nHost: x\r\n\r\n");
    auto signal = [&] {
        std::lock_guard lock(mutex);
        return hang_up;
    };
    ASSERT_TRUE(tarnlex::testing::eventually([&] { return signal() != nullptr; }));
    // The client leaves while its request is parked; the server has to notice this without having
    // anything to write.
    leaving.reset();
    EXPECT_TRUE(tarnlex::testing::eventually([&] { return signal()->cancelled(); }));

    s.server->stop();
    ASSERT_TRUE(s.watch.wait());
    EXPECT_FALSE(s.watch.reason);
    EXPECT_TRUE(client.closed_by_server());
    std::lock_guard lock(mutex);
    if (parked) std::move(*parked).send(ServerReply::text(200, "too late"));
}

TEST(HttpServer, APortThatIsTakenCannotBeBound) {
    // The first listener stays alive through the second attempt, which is what keeps the port
    // taken.
    auto first = bind_listener("127.0.0.1", 0);
    ASSERT_TRUE(first);
    auto second = bind_listener("127.0.0.1", first->port());
    EXPECT_FALSE(second);
    // The host has to be a literal address, and a bad one comes back as a failed result like the
    // taken port does.
    EXPECT_FALSE(bind_listener("not-an-address", 0));
}

TEST(HttpServer, StreamedRepliesArriveInOrderAndAGoneClientStopsTheProducer) {
    Served s;
    std::atomic<bool> producer_saw_gone{false};
    std::atomic<int> pushed{0};
    std::atomic<bool> producing{false};
    serve(s, [&](ServerRequest r, ReplySender reply) {
        // The request body tells the producer how many chunks to make: 500 for the complete reply,
        // 100000000 for the one that is abandoned.
        const long count = std::stol(r.body);
        producing = true;
        ipc::spawn_blocking([&, count, reply = std::move(reply)]() mutable {
            auto body = std::move(reply).send_streamed({200, {{"content-type", "text/event-stream"}}, {}});
            for (long i = 0; i < count; ++i) {
                // The chunk is built in a string obtained from the body and handed back by push().
                // It has to arrive empty, or the received text would differ from the expected one.
                std::string chunk = body.buffer();
                chunk += "data: " + std::to_string(i) + "\n\n";
                // A false result is how the producer learns that nobody reads any more; stopping
                // is left to the producer.
                if (!body.push(std::move(chunk))) {
                    producer_saw_gone = true;
                    break;
                }
                ++pushed;
            }
            producing = false;
        });
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(s.server->port()) + "/s";
    Request req;
    req.method = "POST";
    req.url = url;
    req.body = "500";
    auto res = http::send(req);
    ASSERT_TRUE(res) << res.error().message;
    std::string expected;
    for (int i = 0; i < 500; ++i) expected += "data: " + std::to_string(i) + "\n\n";
    EXPECT_EQ(res->body, expected);

    // A client that reads the head and leaves: the producer is told at its next chunks, however
    // many it meant to make.
    req.body = "100000000";
    // The first handler accepts the head, the second refuses the first piece of body, which makes
    // the client break off.
    StreamHandlers leave{[](long, const Headers&) { return true; }, [](std::string_view) { return false; }};
    (void)http::stream(req, std::chrono::seconds(10), leave);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits for the producer to finish as well as to notice, because its task refers to the local
    // variables of this test.
    while ((producing || !producer_saw_gone) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(producer_saw_gone.load());
    EXPECT_LT(pushed.load(), 100000000);
}

// Once its head is out, a streamed reply's producer writes each chunk to the client itself: a
// stop ends the body for the client at once and fails the producer's next chunk, and a client
// that stops reading is given up after the transfer time-out, the producer's push failing.
TEST(HttpServer, AStreamedReplyWrittenByItsProducerEndsWithTheServerOrAClientThatStopsReading) {
    enum class End { kServerStops, kClientStopsReading };
    for (const End end : {End::kServerStops, End::kClientStopsReading}) {
        const int which = static_cast<int>(end);
        Served s;
        std::mutex mutex;
        std::condition_variable cv;
        bool go_on = false;
        std::optional<bool> refused;  // the producer's push after the end: false once it was told
        ServerOptions options;
        // Kept short so the client that never reads is given up well within the 30 second wait at
        // the end.
        options.transfer_timeout = std::chrono::seconds(1);
        serve(
            s,
            [&](ServerRequest, ReplySender reply) {
                ipc::spawn_blocking([&, reply = std::move(reply)]() mutable {
                    auto body = std::move(reply).send_streamed({200, {{"content-type", "text/event-stream"}}, {}});
                    // In the stop case this chunk is what the client must have received before the
                    // server is stopped, proving that the head and the first data are out.
                    bool pushed = body.push("data: first\n\n");
                    if (end == End::kServerStops) {
                        std::unique_lock lock(mutex);
                        // Holds the producer until the server has stopped and the client has seen
                        // the end, so the next push surely comes afterwards.
                        cv.wait(lock, [&] { return go_on; });
                        // A push may block on the socket, and other threads need the same mutex.
                        lock.unlock();
                        pushed = body.push("data: second\n\n");
                    }
                    // Far more than any socket buffers: only a failed push ends this.
                    for (int i = 0; pushed && i < 100000; ++i) pushed = body.push(std::string(64 * 1024, 'x'));
                    std::lock_guard lock(mutex);
                    refused = !pushed;
                    cv.notify_all();
                });
            },
            options);
        std::string received;
        std::optional<RawHttpClient> idle;
        std::thread client;
        if (end == End::kServerStops) {
            // http::stream() returns only when the body ends, so it needs its own thread while the
            // test watches received and stops the server.
            client = std::thread([&] {
                Request req;
                req.method = "GET";
                req.url = "http://127.0.0.1:" + std::to_string(s.server->port()) + "/s";
                StreamHandlers keep{[](long, const Headers&) { return true; }, [&](std::string_view bytes) {
                                        // The test thread polls received while this callback
                                        // appends to it.
                                        std::lock_guard lock(mutex);
                                        received.append(bytes);
                                        return true;
                                    }};
                EXPECT_FALSE(http::stream(req, std::chrono::seconds(30), keep)) << "the body ended before its last chunk";
            });
            ASSERT_TRUE(tarnlex::testing::eventually([&] {
                std::lock_guard lock(mutex);
                return received.find("data: first") != std::string::npos;
            }));
            s.server->stop();
            client.join();  // the client saw the connection end while the producer waited
            {
                std::lock_guard lock(mutex);
                go_on = true;
            }
            cv.notify_all();
        } else {
            // The client is kept in a variable outside this block so that its socket stays open:
            // the push must fail by the time-out, not by a close.
            idle.emplace(s.server->port());
            idle->write("GET /s HTTP/1.1\r\nHost: x\r\n\r\n");  // and never reads
        }
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return refused.has_value(); })) << which;
        // In the stop case the second push failed. In the other case one of up to 100000 pushes of
        // 64 KiB did, about 6.5 GB in all if none had.
        EXPECT_TRUE(*refused) << which;
        EXPECT_EQ(received.find("data: second"), std::string::npos) << which;
    }
}

TEST(HttpServer, DrainLetsTheReplyInFlightFinishAndClosesIdleConnections) {
    Served s;
    std::mutex mu;
    std::condition_variable cv;
    bool in_handler = false, release = false;
    serve(s, [&](ServerRequest r, ReplySender reply) {
        if (r.path == "/quick") return std::move(reply).send(ServerReply::text(200, "quick"));
        ipc::spawn_blocking([&, reply = std::move(reply)]() mutable {
            std::unique_lock lock(mu);
            in_handler = true;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
            // Unlocked first: once the answer is out the test may end, and its mutex with it.
            lock.unlock();
            std::move(reply).send(ServerReply::text(200, "finished"));
        });
    });
    RawHttpClient idle(s.server->port());
    ASSERT_TRUE(idle.request("GET", "/quick"));  // now kept alive with nothing to do
    RawHttpClient busy(s.server->port());
    std::optional<testing::RawReply> slow;
    // The request blocks until its answer comes, which here is after the drain, so it runs on its
    // own thread.
    std::thread client([&] { slow = busy.request("GET", "/slow"); });
    {
        std::unique_lock lock(mu);
        // The drain must find the slow request already in its handler; otherwise it could close
        // that connection as idle.
        cv.wait(lock, [&] { return in_handler; });
    }
    s.server->drain();
    // The stop is reported while the slow handler is still held, since release is set only below.
    // The report therefore does not wait for replies in flight.
    ASSERT_TRUE(s.watch.wait());
    // Closed by the server as the drain began, asked nothing: a request sent at that moment could
    // still be read before the close and answered.
    EXPECT_TRUE(idle.closed_by_server());
    {
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    // Joined before slow is read, because the client thread writes it without a lock.
    client.join();
    ASSERT_TRUE(slow);
    EXPECT_EQ(slow->body, "finished");
    // The answer tells the client that the connection ends with it, as a draining server takes no
    // further request there.
    EXPECT_FALSE(slow->keep_alive);
}

}  // namespace
}  // namespace tarnlex::http
