/*
 * These tests run an SshConnectionPool against a local sshd from SshdFixture, then cut, restart or
 * freeze the server side and check what the pool does about it. The pool reports host changes to a
 * HostEvents sink, which tests install before connecting and then wait on or search. Shortened
 * timings from fast_timing keep reconnects quick, while the liveness test sets its own timing so
 * that the watcher cannot step in. Without a usable sshd the tests are skipped.
 */
#include <condition_variable>
#include <future>
#include <mutex>

#include "ssh/file_io.h"
#include "ssh_test_support.h"

namespace tarnlex::ssh::test {
namespace {

using namespace std::chrono_literals;

// Collects host events and lets a test wait for one.
class HostEvents {
public:
    // Stores each event as event, colon, host, so remote-host-disconnected for host h becomes
    // "remote-host-disconnected:h", the form that wait_for and the count checks look for.
    HostEventSink sink() {
        return [this](std::string_view event, const std::string& host) {
            std::lock_guard l(mu_);
            seen_.push_back(std::string(event) + ":" + host);
            cv_.notify_all();
        };
    }
    // Searches the whole history, so an entry that arrived before the call counts, and a second
    // wait for the same entry returns at once. Two waits in a row therefore do not prove the order
    // of their events. Returns false when the limit passes.
    bool wait_for(const std::string& entry, std::chrono::seconds limit = 30s) {
        std::unique_lock l(mu_);
        return cv_.wait_for(l, limit, [&] { return std::find(seen_.begin(), seen_.end(), entry) != seen_.end(); });
    }
    // Returns a copy taken under the lock, so a test can iterate over it while further events are
    // still arriving.
    std::vector<std::string> seen() {
        std::lock_guard l(mu_);
        return seen_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> seen_;
};

// Fields not assigned here, such as watch_deaths and liveness, stay as PoolTiming initialises
// them.
PoolTiming fast_timing() {
    PoolTiming t;
    t.watch_interval = 100ms;
    t.reconnect_unit = 20ms;
    t.reconnect_cap = 200ms;
    t.channel_open_timeout = 5s;
    return t;
}

TEST(Watcher, RebuildsACutConnection) {
    testing::SshdFixture sshd;
    SKIP_WITHOUT_SSHD(sshd);
    SshConnectionPool pool(fast_timing());
    HostEvents events;
    pool.set_event_sink(events.sink());
    ASSERT_TRUE(pool.connect_with_cancel(request_for(sshd, "h")));
    // Kept across the cut so that the later comparison can tell a rebuilt connection from the old
    // one still being handed out.
    auto before = pool.get_connection("h");
    sshd.kill_sessions();
    ASSERT_TRUE(events.wait_for("remote-host-disconnected:h"));
    ASSERT_TRUE(events.wait_for("remote-host-reconnected:h"));
    EXPECT_NE(pool.get_connection("h"), before);
    // A command has to run over the new connection, which shows that it is usable and not merely
    // registered.
    auto r = exec_capture(pool, "h", "echo back");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->stdout_text, "back\n");
}

TEST(Watcher, NeverAcceptsAChangedHostKey) {
    testing::SshdFixture sshd;
    SKIP_WITHOUT_SSHD(sshd);
    SshConnectionPool pool(fast_timing());
    HostEvents events;
    pool.set_event_sink(events.sink());
    ASSERT_TRUE(pool.connect_with_cancel(request_for(sshd, "h")));
    sshd.stop();
    // The key changes while the server is down, so the restarted server presents a different host
    // key from the one seen at the first connect.
    sshd.regenerate_host_key();
    sshd.start();
    ASSERT_TRUE(events.wait_for("remote-host-reconnect-failed:h"));
    EXPECT_FALSE(pool.has_connection("h"));
    auto seen = events.seen();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "remote-host-reconnected:h"), 0);
    // One attempt only: the server saw a single new connection that never authenticated.
    auto log = testing::read_file(sshd.dir() / "sshd.log");
    // The search starts at the last "Server listening", because the login of the first connection,
    // made before the restart, is a legitimate "Accepted publickey" earlier in the same log.
    EXPECT_EQ(log.find("Accepted publickey", log.rfind("Server listening")), std::string::npos);
}

TEST(Watcher, DisconnectEndsItAndANewerConnectIsNeverUndone) {
    testing::SshdFixture sshd;
    SKIP_WITHOUT_SSHD(sshd);
    auto timing = fast_timing();
    timing.reconnect_unit = 500ms;  // a long wait before the first attempt
    timing.reconnect_cap = 2s;
    SshConnectionPool pool(timing);
    HostEvents events;
    pool.set_event_sink(events.sink());
    ASSERT_TRUE(pool.connect_with_cancel(request_for(sshd, "h")));
    sshd.kill_sessions();
    ASSERT_TRUE(events.wait_for("remote-host-disconnected:h"));
    pool.disconnect("h");  // during the wait before attempt 1
    EXPECT_FALSE(pool.has_connection("h"));
    // The stored parameters must go together with the connection, so that nothing remains under
    // this id to reconnect with.
    EXPECT_FALSE(pool.reconnect_params("h"));
    // A newer connect under the same id owns the host from now on.
    ASSERT_TRUE(pool.connect_with_cancel(request_for(sshd, "h")));
    auto mine = pool.get_connection("h");
    // This wait is meant to run out. Its 3 s exceed both the 500 ms unit and the 2 s cap, so an
    // attempt left over from the cancelled cycle would have time to show up.
    EXPECT_FALSE(events.wait_for("remote-host-reconnected:h", 3s));
    EXPECT_EQ(pool.get_connection("h"), mine);
}

TEST(Watcher, CutConnectionMidReadIsReportedNotTruncated) {
    testing::SshdFixture sshd;
    SKIP_WITHOUT_SSHD(sshd);
    auto home = sshd.home();
    // A base64 that sends part of the file, says so, and then hangs until the connection is cut.
    testing::write_file(home / ".bashrc", "export PATH=\"$HOME/slowbin:$PATH\"\n");
    // With slowbin first in PATH, the script is found before the real tool, which it calls by full
    // path so as not to call itself. The 4096 characters it sends are a multiple of four and so
    // decode without error to 3072 of the 100000 bytes; the cut cannot be noticed from the data
    // alone.
    testing::write_file(home / "slowbin" / "base64",
                        "#!/bin/sh\n[ \"$1\" = --version ] && exec /usr/bin/base64 --version\n"
                        "/usr/bin/base64 -w 0 \"$2\" | head -c 4096\n: > \"$HOME/started\"\nexec sleep 600\n");
    std::filesystem::permissions(home / "slowbin" / "base64", std::filesystem::perms::owner_all);
    testing::write_file(home / "data.bin", std::string(100000, 'd'));
    SshConnectionPool pool(fast_timing());
    ASSERT_TRUE(pool.connect_with_cancel(request_for(sshd, "h")));
    // The read blocks until the connection is cut, so it needs its own thread while this one does
    // the cutting. A read that wrongly succeeds yields "read all" and fails the final comparison.
    auto read = std::async(std::launch::async, [&] {
        auto r = read_remote_file(pool, "h", "~/data.bin");
        return r ? std::string("read all") : r.error();
    });
    auto deadline = std::chrono::steady_clock::now() + 30s;
    // The script creates the started file only after its partial output, so the cut below falls in
    // the middle of the transfer.
    while (!std::filesystem::exists(home / "started") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::exists(home / "started"));
    sshd.kill_sessions();
    EXPECT_EQ(read.get(), "远程读取 ~/data.bin 未收到退出码：SSH 连接在传输过程中断开，内容不完整");
}

}  // namespace
}  // namespace tarnlex::ssh::test

namespace tarnlex::ssh::test {
namespace {

TEST(Liveness, ASilentServerEndsTheSessionAndTheNextOpenEvictsIt) {
    testing::SshdFixture sshd;
    SKIP_WITHOUT_SSHD(sshd);
    PoolTiming timing;
    timing.watch_interval = std::chrono::hours(1);  // keep the watcher out of it
    timing.watch_deaths = false;
    timing.liveness = {std::chrono::milliseconds(200), 3, std::chrono::milliseconds(5000)};
    SshConnectionPool pool(timing);
    ASSERT_TRUE(pool.connect_with_cancel(request_for(sshd, "h")));
    // Holding the connection lets the test poll its handle directly, without asking the pool to
    // open anything, which is the step that evicts it.
    auto conn = pool.get_connection("h");
    ASSERT_TRUE(exec_capture(pool, "h", "true"));
    sshd.freeze_sessions();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!conn->handle->is_dead() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(conn->handle->is_dead());
    EXPECT_EQ(conn->handle->dead_reason(), "keep-alive timeout");
    EXPECT_TRUE(pool.has_connection("h"));  // noticed, not yet evicted
    // With the watcher out of play, this open is what finds the dead handle. It must fail with the
    // stored death reason in its message and drop the pool's entry, which was still present one
    // line earlier.
    auto ch = pool.open_session_channel("h");
    ASSERT_FALSE(ch);
    EXPECT_EQ(ch.error(), "SSH 连接已失效（keep-alive timeout）。已丢弃该连接，请重新连接。");
    EXPECT_FALSE(pool.has_connection("h"));
}

}  // namespace
}  // namespace tarnlex::ssh::test
