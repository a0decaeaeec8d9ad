/*
 * Exercises the PTY host's client at three depths. The frame reader and the request writer run
 * alone over socket pairs, with streams built by hand; the rest connects a full backend to a fake
 * host on a Unix socket. There a second thread plays the host as a fixed script that takes
 * requests in order and answers them, so the calls on the test's thread must come in the order the
 * script expects. Several scripts end in a read that returns once the client goes, so those tests
 * drop the backend before joining the thread.
 */
#include "core/json_utils.h"
#include "pty/rpc_client.h"

#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <thread>

#include "fake_host.h"
#include "pty_test_util.h"
#include "pty/rpc_backend.h"
#include "support/temp_dir.h"

namespace tarnlex::pty::rpc {
namespace {

using namespace std::chrono_literals;

// Stands in for a terminal's subscriber and keeps what the reader routes to it, in arrival order.
struct RecordingSink : SessionSink {
    std::mutex mu;
    std::vector<SessionEvent> events;
    bool lost = false;
    void push(SessionEvent&& e) override {
        std::lock_guard lock(mu);
        events.push_back(std::move(e));
    }
    void host_lost() override { lost = true; }
};

// Collects the events meant for the page as name and payload pairs. The lock is needed because a
// connected client emits from other threads while the test polls.
struct Emitted {
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> events;
    // The returned function holds a pointer to this object, so the object must outlive the client
    // that calls it; the tests declare it before the client for that reason.
    pty::EmitFn fn() {
        return [this](const std::string& e, const std::string& p) {
            std::lock_guard lock(mu);
            events.emplace_back(e, p);
        };
    }
    bool has(const std::string& name) {
        std::lock_guard lock(mu);
        for (auto& [e, p] : events)
            if (e == name) return true;
        return false;
    }
};

// Puts the payload's length before it, lowest byte first: 300 = 0x12c gives 2c 01 00 00. The size
// is not checked against the frame limit here.
Bytes frame(const Bytes& payload) {
    std::uint32_t n = static_cast<std::uint32_t>(payload.size());
    Bytes f;
    f.reserve(payload.size() + 4);
    for (int shift = 0; shift < 32; shift += 8) f.push_back(static_cast<std::uint8_t>(n >> shift));
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// Runs the reader task over a socket pair whose other end receives `stream`, then closes.
std::string run_reader(RpcClient& client, Bytes stream) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Sending needs its own thread: a stream larger than the socket buffer would block before the
    // reader had started.
    std::thread writer([&] {
        std::size_t off = 0;
        while (off < stream.size()) {
            // A send may take just part of the stream, so the loop continues from what was
            // accepted. MSG_NOSIGNAL turns a reader that has already stopped into an error return
            // instead of a SIGPIPE that would end the test process.
            ssize_t n = ::send(sv[1], stream.data() + off, stream.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        ::close(sv[1]);
    });
    FdReader reader(sv[0]);
    std::string reason = client.read_frames(reader);
    ::shutdown(sv[0], SHUT_RDWR);
    // The shutdown above makes a send that is still blocked fail, so the join cannot hang when the
    // reader stopped before the end of the stream.
    writer.join();
    ::close(sv[0]);
    return reason;
}

// Builds an output whose encoded payload has exactly the given size. The calculation holds for
// data above 65535 bytes, where the encoder uses the 5-byte bin 32 header; smaller data would get
// a shorter header and miss the size.
Bytes output_of_size(std::size_t payload_size) {
    Bytes p = encode_response(response::Output{"s", 0, {}});
    std::size_t overhead = p.size() - 2 + 5;  // bin 8 header of an empty bin becomes a bin 32 header
    return encode_response(response::Output{"s", 0, Bytes(payload_size - overhead, 'z')});
}

TEST(PtyRpcReader, RoutesPushesKeepsOffsetsAndDropsOrphans) {
    Emitted emitted;
    RpcClient client("unused", emitted.fn(), {});
    auto sink = std::make_shared<RecordingSink>();
    client.add_subscriber("s", sink);
    Bytes stream;
    auto add = [&](const PtyResponse& r) {
        auto f = frame(encode_response(r));
        stream.insert(stream.end(), f.begin(), f.end());
    };
    add(response::Ok{});  // orphan: nobody waits
    add(response::Output{"s", 0, Bytes(10, 'a')});
    add(response::Output{"s", 10, Bytes(5, 'b')});
    add(response::Output{"nosub", 7, Bytes(3, 'c')});
    add(response::Exited{"gone", 2});
    add(response::GapWarning{"s", 100, 4196});
    add(response::GapWarning{"nosub", 100, 50});
    Bytes big = output_of_size(pty::limits::kMaxFrameBytes);
    ASSERT_EQ(big.size(), pty::limits::kMaxFrameBytes);
    auto bf = frame(big);
    stream.insert(stream.end(), bf.begin(), bf.end());
    Bytes too_big = {0x01, 0x00, 0x00, 0x01};  // 16 MiB + 1, no payload follows
    stream.insert(stream.end(), too_big.begin(), too_big.end());

    // The reason has to be the size and not "payload_eof", which shows that the length is judged
    // before the reader waits for the payload.
    EXPECT_EQ(run_reader(client, stream), "frame_too_large");
    // A session without a subscriber still has its offset tracked: output at 7 with 3 bytes ends
    // at 10. An exit alone records none.
    EXPECT_EQ(client.offset_of("nosub"), 10u);
    EXPECT_FALSE(client.offset_of("gone"));
    auto big_data = std::get<response::Output>(*decode_response(big.data(), big.size())).data.size();
    EXPECT_EQ(client.offset_of("s"), big_data);  // the 16 MiB frame was read and routed
    // Session "s" receives its three outputs and its gap warning; the orphaned reply and the other
    // sessions' messages must not reach this sink.
    ASSERT_EQ(sink->events.size(), 4u);
    EXPECT_EQ(std::get<response::Output>(sink->events[1]).offset, 10u);
    std::lock_guard lock(emitted.mu);
    // Both gaps are announced to the page, including the one for the session nobody subscribes to.
    ASSERT_EQ(emitted.events.size(), 2u);
    auto gap1 = core::parse_json_or_throw(emitted.events[0].second);
    EXPECT_EQ(emitted.events[0].first, "pty-host-gap");
    EXPECT_EQ(gap1["missed_bytes"], 4096);
    EXPECT_EQ(core::dump_json(gap1), R"({"actual_offset":4196,"missed_bytes":4096,"requested_offset":100,"session_id":"s"})");
    // Here the actual offset, 50, lies before the requested 100. The count must be 0, where a
    // plain unsigned subtraction would wrap to a huge number.
    EXPECT_EQ(core::parse_json_or_throw(emitted.events[1].second)["missed_bytes"], 0);
}

TEST(PtyRpcReader, EndsWithTheReasonOfTheBrokenStream) {
    RpcClient client("unused", nullptr, {});
    Bytes ok = frame(encode_response(response::Ok{}));
    struct Case {
        const char* name;
        Bytes stream;
        const char* reason;
    };
    // A stream that ends before a length is complete counts as closed, while one that ends after
    // the length but inside the payload is reported separately. A zero length is a complete frame
    // whose empty payload fails to decode. The last case is a well-formed string where a reply is
    // expected.
    std::vector<Case> cases = {
        {"zero-length frame", {0, 0, 0, 0}, "decode_failed"},
        {"cut inside the length", {5, 0}, "connection_closed"},
        {"cut inside the payload", Bytes(ok.begin(), ok.end() - 1), "payload_eof"},
        {"clean end", {}, "connection_closed"},
        {"undecodable payload", frame({0xa2, 'o', 'k'}), "decode_failed"},
    };
    for (auto& c : cases) EXPECT_EQ(run_reader(client, c.stream), c.reason) << c.name;
}

TEST(PtyRpcWriter, WritesUpToTheFrameLimitAndRefusesOneByteMore) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::size_t received = 0;
    // The 16 MiB request does not fit in the socket buffer, so something must read while
    // write_request is still sending.
    std::thread drain([&] {
        std::vector<char> buf(1 << 16);
        for (;;) {
            ssize_t n = ::recv(sv[1], buf.data(), buf.size(), 0);
            if (n <= 0) break;
            received += static_cast<std::size_t>(n);
        }
    });
    // Measured with 70000 bytes so that the data already has the 5-byte length header, which keeps
    // the overhead the same at the frame limit.
    std::size_t overhead = encode_request(request::Write{"s", Bytes(70000)}).size() - 70000;
    request::Write exact{"s", Bytes(pty::limits::kMaxFrameBytes - overhead, 'x')};
    ASSERT_EQ(encode_request(exact).size(), pty::limits::kMaxFrameBytes);
    EXPECT_TRUE(write_request(sv[0], exact));
    exact.data.push_back('y');
    auto refused = write_request(sv[0], exact);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "request too large: 16777217 bytes");
    ::shutdown(sv[0], SHUT_WR);
    drain.join();
    // The total is one length prefix plus one full payload, so the refused request put nothing on
    // the wire, not even its length. The count is read after the join and needs no lock.
    EXPECT_EQ(received, 4u + pty::limits::kMaxFrameBytes);
    ::close(sv[0]);
    ::close(sv[1]);
}

class FakeHostTest : public ::testing::Test {
protected:
    // The directory is declared before the host because the host's socket lies in it, and members
    // are destroyed in reverse order.
    testing::TempDir dir;
    pty::test::FakeHost host{dir / "fake.sock"};
    // One attempt may take 1s of the 3s allowed for startup, which leaves time for further
    // attempts after a failure that permits them.
    ConnectTimings fast() {
        ConnectTimings t;
        t.startup_deadline = 3s;
        t.attempt_limit = 1s;
        t.startup_pause = 50ms;
        return t;
    }
};

TEST_F(FakeHostTest, SilentHelloTimesOutAfterOneAttempt) {
    ASSERT_TRUE(host.ok());
    // Held outside the thread so that the connection stays open after accept returns. Closing it
    // would give the client a disconnect instead of silence.
    std::unique_ptr<pty::test::FakeHost::Conn> conn;
    std::thread t([&] { conn = host.accept(); });
    auto r = connect_at_startup(host.path().string(), nullptr, fast());
    t.join();
    ASSERT_FALSE(r);
    // The message says that the connection timed out after 1s with a count of 1, so a silent host
    // ends startup although the 3s deadline has time left.
    EXPECT_EQ(r.error(), "连接超时 1s（已重试 1 次）");
}

TEST_F(FakeHostTest, NobodyListeningRetriesUntilTheDeadline) {
    auto t = fast();
    // Connecting to a socket path that does not exist fails at once, so with a 50ms pause several
    // attempts fit in 600ms.
    t.startup_deadline = 600ms;
    auto r = connect_at_startup((dir / "nobody.sock").string(), nullptr, t);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("connect to pty-host: "), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("（已重试 "), std::string::npos);
    // The search text has a space after the 1, so counts such as 11 or 12 do not match it.
    EXPECT_EQ(r.error().find("（已重试 1 次）"), std::string::npos) << "expected several attempts: " << r.error();
}

TEST_F(FakeHostTest, InFlightCallFailsWhenTheHostDiesAndLaterCallsFailFast) {
    ASSERT_TRUE(host.ok());
    std::thread t([&] {
        auto c = host.accept();
        ASSERT_TRUE(c->welcome());
        auto spawn = c->next();
        ASSERT_TRUE(spawn);
        c->send(response::SpawnOk{"a", 77, false});
        (void)c->next();  // subscribe
        auto snap = c->next();
        ASSERT_TRUE(snap && std::holds_alternative<request::Snapshot>(*snap));
        c->close();  // dies with the snapshot in flight
    });
    auto connected = connect_at_startup(host.path().string(), nullptr, fast());
    ASSERT_TRUE(connected) << connected.error();
    auto& backend = *connected->backend;
    pty::SpawnParams p;
    p.file = "sh";
    p.session_id = "a";
    auto id = backend.spawn(p);
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(*id, 1u);
    auto snap = backend.snapshot(*id, true);
    t.join();
    ASSERT_FALSE(snap);
    // The call that was waiting when the connection closed gets this error, while the write after
    // it is turned away with a message that the connection is lost and being restored.
    EXPECT_EQ(snap.error(), "response channel closed");
    auto later = backend.write(*id, "x");
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error(), "pty-host 连接断开（重连中）");
    // The message says that this backend does not support restart.
    EXPECT_EQ(backend.restart(*id).error(), "这个终端后端不支持 restart");
}

// The host may still be sending output its snapshot already holds: reads resumed at the
// snapshot's offset drop it, from what is buffered and from what comes later, to the byte.
TEST_F(FakeHostTest, ReadsResumedAtASnapshotDropOutputItHolds) {
    ASSERT_TRUE(host.ok());
    std::thread t([&] {
        auto c = host.accept();
        ASSERT_TRUE(c->welcome());
        ASSERT_TRUE(c->next());  // spawn
        c->send(response::SpawnOk{"a", 70, false});
        ASSERT_TRUE(c->next());  // subscribe
        c->send(response::Output{"a", 0, Bytes{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}});
        auto snap = c->next();
        ASSERT_TRUE(snap && std::holds_alternative<request::Snapshot>(*snap));
        // The snapshot covers the output up to offset 13, though only the first 10 bytes have been
        // sent so far.
        c->send(response::Snapshot{"a", 80, 24, Bytes{'s'}, 13});
        // This block spans offsets 10 to 15, so the resume point falls inside it: a, b and c at 10
        // to 12 are in the snapshot, and d at 13 is the first byte to keep.
        c->send(response::Output{"a", 10, Bytes{'a', 'b', 'c', 'd', 'e', 'f'}});
        (void)c->next();  // until the client goes
    });
    auto connected = connect_at_startup(host.path().string(), nullptr, fast());
    ASSERT_TRUE(connected) << connected.error();
    auto& backend = *connected->backend;
    pty::SpawnParams p;
    p.file = "sh";
    p.session_id = "a";
    auto id = backend.spawn(p);
    ASSERT_TRUE(id) << id.error();
    auto snap = backend.snapshot(*id, true);
    ASSERT_TRUE(snap) << snap.error();
    EXPECT_EQ(snap->offset, 13u);
    // Resuming at 13 discards the ten buffered digits and has to be remembered for the block that
    // may arrive later.
    ASSERT_TRUE(backend.resume_at(*id, snap->offset));
    std::string out;
    ASSERT_TRUE(pty::test::read_until(backend, *id, "f", out));
    EXPECT_EQ(out, "def");
    EXPECT_EQ(backend.resume_at(99, 0).error(), "pty id 99 not found");
    connected->backend.reset();
    t.join();
}

// Output the host's ring overran never reaches a subscriber spliced: the block after each gap
// says how many blocks of the host's largest push were skipped.
TEST_F(FakeHostTest, HostGapsReachSubscribersAsLostBlocks) {
    ASSERT_TRUE(host.ok());
    std::promise<void> subscribed;
    // The second gap runs from 12 to this offset, which is two of the largest pushes plus one
    // byte. The extra byte shows that the number of lost blocks is rounded up.
    const std::uint64_t far = 12 + 2 * pty::limits::kHostPushBytes + 1;
    std::thread t([&, ready = subscribed.get_future()] {
        auto c = host.accept();
        ASSERT_TRUE(c->welcome());
        ASSERT_TRUE(c->next());  // spawn
        c->send(response::SpawnOk{"a", 71, false});
        ASSERT_TRUE(c->next());  // subscribe
        // Output is held back until the test has its subscription; otherwise the first blocks
        // could arrive before there was anyone to receive them.
        ready.wait();
        c->send(response::Output{"a", 0, Bytes{'a', 'b'}});
        c->send(response::GapWarning{"a", 2, 10});
        c->send(response::Output{"a", 10, Bytes{'c', 'd'}});
        c->send(response::GapWarning{"a", 12, far});
        c->send(response::Output{"a", far, Bytes{'e', 'f'}});
        (void)c->next();  // until the client goes
    });
    auto connected = connect_at_startup(host.path().string(), nullptr, fast());
    ASSERT_TRUE(connected) << connected.error();
    auto& backend = *connected->backend;
    pty::SpawnParams p;
    p.file = "sh";
    p.session_id = "a";
    auto id = backend.spawn(p);
    ASSERT_TRUE(id) << id.error();
    auto sub = backend.subscribe_output(*id);
    ASSERT_TRUE(sub) << sub.error();
    subscribed.set_value();
    std::vector<std::pair<std::string, std::uint64_t>> got;
    while (got.size() < 3) {
        auto r = (*sub)->recv(20s);
        ASSERT_EQ(r.status, pty::OutputSubscription::Status::Block);
        got.emplace_back(std::string(r.block->begin(), r.block->end()), r.lost_before);
    }
    // The first gap, from 2 to 10, is 8 bytes and counts as one block; the second counts as three.
    // Nothing was lost before the first block.
    const std::vector<std::pair<std::string, std::uint64_t>> expected = {{"ab", 0}, {"cd", 1}, {"ef", 3}};
    EXPECT_EQ(got, expected);
    connected->backend.reset();
    t.join();
}

// Output nobody reads is held up to its budget: past it the oldest blocks go, the newest stay
// whole, and the page hears of it once for the burst, at its first drop, with the bytes lost then.
TEST_F(FakeHostTest, UnreadOutputPastTheBudgetDropsTheOldestAndSaysSoOnce) {
    ASSERT_TRUE(host.ok());
    constexpr std::size_t kBlock = 1024 * 1024;
    // Four blocks more than the budget holds, so exactly four of the oldest have to go.
    constexpr std::size_t kBlocks = pty::limits::kRpcPendingOutputBytes / kBlock + 4;
    std::thread t([&] {
        auto c = host.accept();
        ASSERT_TRUE(c->welcome());
        ASSERT_TRUE(c->next());  // spawn
        c->send(response::SpawnOk{"a", 72, false});
        ASSERT_TRUE(c->next());  // subscribe
        for (std::size_t i = 0; i < kBlocks; ++i)
            c->send(response::Output{"a", i * kBlock, Bytes(kBlock, static_cast<std::uint8_t>('a' + i))});
        // Answered after the output, so the client has taken all of it when the snapshot is back.
        ASSERT_TRUE(c->next());
        c->send(response::Snapshot{"a", 80, 24, Bytes{'s'}, kBlocks * kBlock});
        (void)c->next();  // until the client goes
    });
    Emitted emitted;
    auto connected = connect_at_startup(host.path().string(), emitted.fn(), fast());
    ASSERT_TRUE(connected) << connected.error();
    auto& backend = *connected->backend;
    pty::SpawnParams p;
    p.file = "sh";
    p.session_id = "a";
    auto id = backend.spawn(p);
    ASSERT_TRUE(id) << id.error();
    ASSERT_TRUE(backend.snapshot(*id, false));
    std::string out;
    while (out.size() < pty::limits::kRpcPendingOutputBytes) {
        auto r = backend.read(*id);
        ASSERT_TRUE(r && !r->empty()) << out.size();
        out += pty::test::as_text(*r);
    }
    // The loop stops at the budget or beyond it, so equality shows that no more than the budget
    // was kept.
    EXPECT_EQ(out.size(), pty::limits::kRpcPendingOutputBytes);
    // The first four letters were dropped, so the oldest byte left is 'a' + 4 = 'e'.
    EXPECT_EQ(out.front(), static_cast<char>('a' + kBlocks - pty::limits::kRpcPendingOutputBytes / kBlock));
    EXPECT_EQ(out.back(), static_cast<char>('a' + kBlocks - 1));
    {
        std::lock_guard lock(emitted.mu);
        std::vector<nlohmann::json> notices;
        for (auto& [e, payload] : emitted.events)
            if (e == "pty-output-dropped") notices.push_back(core::parse_json_or_throw(payload));
        // Four blocks were dropped but a single notice is expected, and it carries the size of the
        // first drop, one block.
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0]["session_id"], "a");
        EXPECT_EQ(notices[0]["dropped_bytes"], kBlock);
    }
    connected->backend.reset();
    t.join();
}

// The script plays three connections: one that works and then dies, one that stays silent, and one
// that answers again. Afterwards the client must resume the session that still lives at the offset
// it had reached, and record an exit for the one that does not.
TEST_F(FakeHostTest, ReconnectsPastASilentHostAndResubscribesFromStoredOffsets) {
    ASSERT_TRUE(host.ok());
    Emitted emitted;
    std::optional<PtyRequest> resubscribed;
    bool second_subscribe = false;
    std::thread t([&] {
        auto c = host.accept();
        ASSERT_TRUE(c->welcome());
        for (const char* sid : {"a", "b"}) {
            ASSERT_TRUE(c->next());  // spawn
            c->send(response::SpawnOk{sid, 70, false});
            ASSERT_TRUE(c->next());  // subscribe
        }
        c->send(response::Output{"a", 0, Bytes(10, 'x')});
        // An exit for a session this client did not spawn must not disturb the others.
        c->send(response::Exited{"c", 1});
        auto list = c->next();  // os_pid asks for the list; the host then dies
        ASSERT_TRUE(list);
        c->send(response::Sessions{{{"a", 4321, 80, 24, 10, 0, true}}});
        // Gives the client time to take the list reply before the connection closes, so that
        // os_pid returns the pid and not a connection error.
        std::this_thread::sleep_for(100ms);
        c->close();
        // A host that accepts but never answers hello: the attempt must time out.
        auto silent = host.accept();
        ASSERT_TRUE(silent);
        // Takes the hello and leaves it unanswered, with the connection still open, so the client
        // has to give up on its own.
        ASSERT_TRUE(silent->next());
        auto c2 = host.accept();
        ASSERT_TRUE(c2->welcome());
        auto l2 = c2->next();
        ASSERT_TRUE(l2 && std::holds_alternative<request::ListSessions>(*l2));
        // "a" lives (output total 50); "b" is gone.
        c2->send(response::Sessions{{{"a", 4321, 80, 24, 50, 0, true}, {"b", 4322, 80, 24, 0, 0, false}}});
        // The request is checked on the test's thread after the join, once the script can no
        // longer write to it.
        resubscribed = c2->next();
        second_subscribe = c2->next().has_value();  // nothing else comes before the test ends
    });
    auto connected = connect_at_startup(host.path().string(), emitted.fn(), fast());
    ASSERT_TRUE(connected) << connected.error();
    auto& backend = *connected->backend;
    pty::SpawnParams p;
    p.file = "sh";
    p.session_id = "a";
    auto a = backend.spawn(p);
    p.session_id = "b";
    auto b = backend.spawn(p);
    ASSERT_TRUE(a && b);
    auto pid = backend.os_pid(*a);
    ASSERT_TRUE(pid) << pid.error();
    EXPECT_EQ(*pid, 4321u);
    auto out = backend.read(*a);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->size(), 10u);
    // "b" vanished from the host: its exit is recorded, so exit_status returns.
    auto code = backend.exit_status(*b);
    ASSERT_TRUE(code);
    // The recorded code is -1, seen here as an unsigned 32-bit number: 2^32 - 1.
    EXPECT_EQ(*code, 4294967295u);
    // Waits up to 200 * 50ms = 10s, since the silent attempt has to time out before the next
    // connection can succeed.
    for (int i = 0; i < 200 && !emitted.has("pty-host-reconnected"); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(emitted.has("pty-host-reconnected"));
    connected->backend.reset();  // closes the connection, which ends the fake's last read
    t.join();
    ASSERT_TRUE(resubscribed);
    auto* sub = std::get_if<request::Subscribe>(&*resubscribed);
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->session_id, "a");
    // The client had received 10 bytes from offset 0, so it asks for output from 10 on, although
    // the host's total already stands at 50.
    EXPECT_EQ(sub->from_offset, 10u);
    // The read ends without a request once the backend is gone, which shows that "b" was not
    // subscribed again.
    EXPECT_FALSE(second_subscribe);
    std::lock_guard lock(emitted.mu);
    for (auto& [e, payload] : emitted.events)
        if (e == "pty-host-reconnected") {
            // The payload is the socket path encoded as a JSON string, quotes included.
            EXPECT_EQ(payload, core::dump_json(nlohmann::json(host.path().string())));
        }
}

TEST_F(FakeHostTest, InventedIdsCarryARunTokenAndNeverAttach) {
    ASSERT_TRUE(host.ok());
    std::string sent_id;
    std::thread t([&] {
        auto c = host.accept();
        ASSERT_TRUE(c->welcome());
        auto spawn = c->next();
        ASSERT_TRUE(spawn);
        sent_id = std::get<request::Spawn>(*spawn).session_id;
        // For an id the client made up, an existing session belongs to someone else, so the spawn
        // must fail and not attach to it.
        c->send(response::Err{"session already exists: " + sent_id});
        auto again = c->next();  // a caller-given id that exists is attached
        ASSERT_TRUE(again);
        c->send(response::Err{"session already exists: given"});
        auto sub = c->next();
        ASSERT_TRUE(sub && std::holds_alternative<request::Subscribe>(*sub));
        c->send(response::Exited{"given", -1});
        (void)c->next();
    });
    auto connected = connect_at_startup(host.path().string(), nullptr, fast());
    ASSERT_TRUE(connected);
    auto& backend = *connected->backend;
    pty::SpawnParams p;
    p.file = "sh";
    auto invented = backend.spawn(p);
    ASSERT_FALSE(invented);
    // rfind with position 0 tests for a prefix, as the rest of the message contains the id.
    EXPECT_EQ(invented.error().rfind("spawn failed: session already exists", 0), 0u) << invented.error();
    p.session_id = "given";
    auto attached = backend.spawn(p);
    ASSERT_TRUE(attached) << attached.error();
    // The failed spawn used up id 1, so the attached terminal gets 2.
    EXPECT_EQ(*attached, 2u);
    auto code = backend.exit_status(*attached);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 4294967295u);
    connected->backend.reset();
    t.join();
    // An invented id has the form rpc-<process id>-<8 characters>-<pty id>, and the pty id here is
    // that of the failed first spawn.
    std::string prefix = "rpc-" + std::to_string(::getpid()) + "-";
    ASSERT_EQ(sent_id.rfind(prefix, 0), 0u) << sent_id;
    std::string rest = sent_id.substr(prefix.size());
    EXPECT_EQ(rest.size(), 8u + 2u) << sent_id;  // 8 hex digits, "-", the pty id 1
    EXPECT_EQ(rest.substr(8), "-1");
}

}  // namespace
}  // namespace tarnlex::pty::rpc
