#include "ssh/remote_pty.h"
#include "ssh_test_support.h"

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

TEST_F(RemoteTerminals, AFailedSpawnTakesNoId) {
    RemotePtyManager m;
    EXPECT_EQ(m.spawn(*pool_, SpawnRequest{"nobody", "true", 80, 24, {}, {}}).error(), "Remote host nobody 未连接");
    auto id = m.spawn(*pool_, SpawnRequest{kHost, "true", 80, 24, {}, {}});
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, 0u);
}

}  // namespace
}  // namespace tarnlex::ssh::test
