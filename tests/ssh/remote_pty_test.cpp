#include <signal.h>

#include <future>
#include <regex>

#include "pty/terminal_screen.h"
#include "ssh/remote_pty.h"
#include "ssh_test_support.h"
#include "support/eventually.h"
#include "support/tcp_relay.h"

namespace tarnlex::ssh::test {
namespace {

using namespace ssh::remote_pty;

// Reads until the collected output contains `needle`, or the terminal ends.
std::string read_until(RemotePtyManager& m, std::uint32_t id, const std::string& needle, std::string* end = nullptr) {
    std::string seen;
    while (seen.find(needle) == std::string::npos) {
        auto chunk = m.read(id, std::chrono::seconds(20));
        if (!chunk) {
            if (end) *end = chunk.error();
            break;
        }
        seen += *chunk;
    }
    return seen;
}

class RemoteTerminals : public ConnectedSuite {};

TEST_F(RemoteTerminals, EchoResizeAndEndOfFile) {
    RemotePtyManager m;
    SpawnRequest r;
    r.host_id = kHost;
    r.command = "exec bash --norc --noprofile";
    r.cols = 100;
    r.rows = 30;
    r.session_id = "app-1";
    auto id = m.spawn(*pool_, r);
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(m.count(), 1u);
    EXPECT_EQ((*m.get_handle(*id))->session_id, "app-1");

    ASSERT_TRUE(m.write(*id, "stty size; echo mark-$((6*7))\n"));
    auto first = read_until(m, *id, "mark-42");
    EXPECT_NE(first.find("30 100"), std::string::npos) << first;

    ASSERT_TRUE(m.resize(*id, 120, 40));
    ASSERT_TRUE(m.write(*id, "stty size; echo next-$((1+1))\n"));
    auto second = read_until(m, *id, "next-2");
    EXPECT_NE(second.find("40 120"), std::string::npos) << second;

    // Output of the last command arrives before the end.
    ASSERT_TRUE(m.write(*id, "printf 'tail-%s\\n' done; exit\n"));
    std::string end;
    auto rest = read_until(m, *id, "\x01never", &end);
    EXPECT_NE(rest.find("tail-done"), std::string::npos) << rest;
    EXPECT_EQ(end, "EOF");
    EXPECT_EQ(m.read(*id, std::chrono::milliseconds(10)).error(), "EOF");
    EXPECT_EQ(m.exit_status(*id).value(), 0);
    EXPECT_EQ(m.write(*id, "x").error(), kWriteClosed);

    m.close(*id);
    m.close(*id);
    EXPECT_EQ(m.write(*id, "x").error(), kUnknownId);
    EXPECT_EQ(m.count(), 0u);
}

TEST_F(RemoteTerminals, LargeOutputArrivesWholeAndInOrderAndCloseEndsIt) {
    RemotePtyManager m;
    auto id = m.spawn(*pool_, SpawnRequest{kHost, "stty -onlcr; seq 1 60000; exec cat", 80, 24, {}, {}});
    ASSERT_TRUE(id) << id.error();
    auto h = *m.get_handle(*id);
    auto phone = h->subscribers->subscribe();
    std::string all = read_until(m, *id, "\n60000\n");
    std::string expected;
    for (int i = 1; i <= 60000; ++i) expected += std::to_string(i) + "\n";
    EXPECT_EQ(all, expected);

    // The phone stream saw the same bytes; a slow subscriber loses the oldest blocks only.
    auto first = phone->recv(std::chrono::seconds(5));
    ASSERT_EQ(first.status, pty::OutputSubscription::Status::Block);
    EXPECT_NE(expected.find(std::string(first.block->begin(), first.block->end())), std::string::npos);

    // Closing removes the id at once; the task closes the channel and ends the queue with "EOF".
    m.close(*id);
    EXPECT_EQ(m.read(*id).error(), kUnknownId);
    Output item;
    while (h->output->receive(item, Clock::now() + std::chrono::seconds(20)) == BoundedQueue<Output>::Status::Item && !item.end) {
    }
    EXPECT_TRUE(item.end);
    EXPECT_EQ(item.bytes, "EOF");
}

// An end queued behind output is not lost while a read gathers the output: the next read gives
// its own text, a write failure as said rather than a plain "EOF".
TEST_F(RemoteTerminals, AnEndBehindOutputKeepsItsText) {
    RemotePtyManager m;
    auto id = m.spawn(*pool_, SpawnRequest{kHost, "exec sleep 60", 80, 24, {}, {}});
    ASSERT_TRUE(id) << id.error();
    auto h = *m.get_handle(*id);
    const std::string failure = "远程 PTY 写入失败: channel closed";
    ASSERT_TRUE(h->output->send(Output{false, "last words"}));
    ASSERT_TRUE(h->output->send(Output{true, failure}));
    EXPECT_EQ(read_until(m, *id, "last words"), "last words");
    EXPECT_EQ(m.read(*id, std::chrono::milliseconds(10)).error(), failure);
    EXPECT_EQ(m.read(*id, std::chrono::milliseconds(10)).error(), failure);
    m.close(*id);
}

std::string screen_of(RemotePtyManager& m, std::uint32_t id) {
    auto snap = m.snapshot(id, false);
    return snap ? pty::screen_text(snap->cols, snap->rows, snap->data) : "";
}

// The screen is kept as the output drew it, read or not: a reader drawing it goes on after it
// without a line twice, and an ended terminal still shows its last screen.
TEST_F(RemoteTerminals, TheScreenIsKeptAndAReaderAfterItsSnapshotSkipsWhatItHolds) {
    RemotePtyManager m;
    auto id = m.spawn(*pool_, SpawnRequest{kHost, "exec bash --norc --noprofile", 60, 12, {}, {}});
    ASSERT_TRUE(id) << id.error();
    ASSERT_TRUE(m.write(*id, "echo drawn-$((40+2))\n"));
    ASSERT_TRUE(tarnlex::testing::eventually([&] { return screen_of(m, *id).find("drawn-42") != std::string::npos; }));
    auto snap = m.snapshot(*id, true);
    ASSERT_TRUE(snap) << snap.error();
    EXPECT_EQ(snap->cols, 60);
    EXPECT_EQ(snap->rows, 12);

    ASSERT_TRUE(m.write(*id, "echo after-$((50+5))\n"));
    std::string seen;
    while (seen.find("after-55") == std::string::npos) {
        auto chunk = m.read(*id, std::chrono::seconds(20), snap->offset);
        ASSERT_TRUE(chunk) << chunk.error();
        seen += *chunk;
    }
    EXPECT_EQ(seen.find("drawn-42"), std::string::npos) << seen;

    ASSERT_TRUE(m.resize(*id, 70, 14));
    EXPECT_EQ(m.exit_status(*id).value(), std::nullopt);
    ASSERT_TRUE(m.write(*id, "exit 3\n"));
    std::string end;
    read_until(m, *id, "\x01never", &end);
    EXPECT_EQ(end, "EOF");
    auto last = m.snapshot(*id, false);
    ASSERT_TRUE(last) << last.error();
    EXPECT_EQ(last->cols, 70);
    EXPECT_EQ(m.exit_status(*id).value(), 3);
    EXPECT_NE(screen_of(m, *id).find("after-55"), std::string::npos);
    m.close(*id);
    EXPECT_EQ(m.snapshot(*id, false).error(), kUnknownId);
}

// A page reloaded while its read waited: its snapshot ends the old read, empty, and the output
// after the snapshot goes to the new page's reads.
TEST_F(RemoteTerminals, AReaderFromASnapshotTakesOverFromOneStillWaiting) {
    RemotePtyManager m;
    // A program that says nothing unasked: once the line's echo and its copy are read, a read waits.
    auto id = m.spawn(*pool_, SpawnRequest{kHost, "exec cat", 80, 24, {}, {}});
    ASSERT_TRUE(id) << id.error();
    ASSERT_TRUE(m.write(*id, "ready\n"));
    read_until(m, *id, "ready\r\nready\r\n");
    auto h = *m.get_handle(*id);
    auto old = std::async(std::launch::async, [&] { return m.read(*id, std::chrono::seconds(60)); });
    // The old read holds the reader's place.
    ASSERT_TRUE(tarnlex::testing::eventually([&] {
        if (!h->read_mu.try_lock()) return true;
        h->read_mu.unlock();
        return false;
    }));
    auto snap = m.snapshot(*id, true);
    ASSERT_TRUE(snap) << snap.error();
    ASSERT_TRUE(m.write(*id, "typed\n"));
    std::string seen;
    while (seen.find("typed\r\ntyped\r\n") == std::string::npos) {
        auto chunk = m.read(*id, std::chrono::seconds(20), snap->offset);
        ASSERT_TRUE(chunk) << chunk.error();
        seen += *chunk;
    }
    auto ended = old.get();
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(*ended, "");
    EXPECT_EQ(seen, "typed\r\ntyped\r\n");
    m.close(*id);
}

TEST_F(RemoteTerminals, AFailedSpawnTakesNoId) {
    RemotePtyManager m;
    EXPECT_EQ(m.spawn(*pool_, SpawnRequest{"nobody", "true", 80, 24, {}, {}}).error(), "Remote host nobody 未连接");
    auto id = m.spawn(*pool_, SpawnRequest{kHost, "true", 80, 24, {}, {}});
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, 0u);
}

}  // namespace
}  // namespace tarnlex::ssh::test

namespace tarnlex::ssh::test {
namespace {

using namespace ssh::remote_pty;

// A connection cut under a terminal ends it as lost, not as its program's end (which may go on
// on the host), and every later read says so; the pool's watcher starts rebuilding the connection
// at once, long before its next check.
TEST(RemoteTerminalConnection, ACutConnectionEndsTheTerminalAsLostAndIsRebuiltAtOnce) {
    testing::SshdFixture sshd;
    SKIP_WITHOUT_SSHD(sshd);
    PoolTiming timing;
    timing.watch_interval = std::chrono::hours(1);
    SshConnectionPool pool(timing);
    std::mutex mu;
    std::condition_variable cv;
    bool back = false;
    pool.set_event_sink([&](std::string_view event, const std::string&) {
        std::lock_guard l(mu);
        back = back || event == kEventReconnected;
        cv.notify_all();
    });
    ASSERT_TRUE(pool.connect_with_cancel(request_for(sshd, "h")));
    RemotePtyManager m;
    auto id = m.spawn(pool, SpawnRequest{"h", "exec bash --norc --noprofile", 80, 24, {}, {}});
    ASSERT_TRUE(id) << id.error();
    ASSERT_TRUE(m.write(*id, "echo up-$((2*3))\n"));
    read_until(m, *id, "up-6");

    sshd.kill_sessions();
    std::string end;
    read_until(m, *id, "\x01never", &end);
    EXPECT_EQ(end, kConnectionLost);
    EXPECT_EQ(m.read(*id, std::chrono::milliseconds(10)).error(), kConnectionLost);
    EXPECT_EQ(m.exit_status(*id).value(), std::nullopt);
    EXPECT_NE(screen_of(m, *id).find("up-6"), std::string::npos);
    {
        std::unique_lock l(mu);
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return back; }));
    }
    auto again = m.spawn(pool, SpawnRequest{"h", "echo again-$((3*3))", 80, 24, {}, {}});
    ASSERT_TRUE(again) << again.error();
    EXPECT_NE(read_until(m, *again, "again-9").find("again-9"), std::string::npos);
}

// The host reports the program killed (its exit signal, EOF and close) while the connection is
// being cut: the terminal ends as lost, as a cut alone ends it, unless the host still answers
// afterwards; only then is it the program's own end.
TEST(RemoteTerminalConnection, AnEndReportedAsTheConnectionIsCutIsALostConnection) {
    testing::SshdFixture sshd;
    SKIP_WITHOUT_SSHD(sshd);
    struct Case {
        const char* name;
        bool cut;
        std::string_view end;
    };
    for (const Case& c : {Case{"reported, then the host goes silent and the connection is cut", true, kConnectionLost},
                          Case{"reported while the connection stays up", false, kEof}}) {
        SCOPED_TRACE(c.name);
        testing::TcpRelay network(sshd.port());
        PoolTiming timing;
        timing.watch_interval = std::chrono::hours(1);
        SshConnectionPool pool(timing);
        auto request = request_for(sshd, "h");
        request.port = network.port();
        ASSERT_TRUE(pool.connect_with_cancel(request));
        RemotePtyManager m;
        auto id = m.spawn(pool, SpawnRequest{"h", "echo pid-$$.; exec sleep 600", 80, 24, {}, {}});
        ASSERT_TRUE(id) << id.error();
        std::smatch found;
        const auto seen = read_until(m, *id, ".\r");
        ASSERT_TRUE(std::regex_search(seen, found, std::regex("pid-([0-9]+)\\."))) << seen;

        if (c.cut) network.hold_client();
        ASSERT_EQ(::kill(std::stoi(found[1]), SIGKILL), 0);
        auto ended = std::async(std::launch::async, [&] {
            std::string end;
            read_until(m, *id, "\x01never", &end);
            return end;
        });
        if (c.cut) {
            // The host's report has come through and the terminal asked the host something after
            // it (or already ended): now the connection goes.
            ASSERT_TRUE(tarnlex::testing::eventually([&] {
                return (network.server_bytes_since_hold() > 0 && network.dropped_client_bytes() > 0) ||
                       ended.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
            }));
            network.cut();
        }
        EXPECT_EQ(ended.get(), c.end);
        EXPECT_EQ(m.exit_status(*id).value(), std::nullopt);  // a signal, or nothing known
    }
}

}  // namespace
}  // namespace tarnlex::ssh::test
