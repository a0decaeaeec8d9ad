#include "pty/in_process_backend.h"
#include "pty/pty_process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "pty_test_util.h"
#include "support/eventually.h"

namespace tarnlex::pty {
namespace {

using namespace std::chrono_literals;
using pty::test::as_text;
using pty::test::read_until;

SpawnParams sh(const std::string& script, std::uint16_t cols = 80, std::uint16_t rows = 24) {
    SpawnParams p;
    p.file = "sh";
    p.args = {"-c", script};
    p.cols = cols;
    p.rows = rows;
    return p;
}

// A terminal that echoes nothing and passes bytes through unchanged, once READY is printed.
constexpr const char* kRawCat = "stty raw -echo && printf READY && exec cat";

TEST(InProcessBackend, RoundTripKeepsSplitUtf8Bytes) {
    InProcessBackend backend;
    auto id = backend.spawn(sh(kRawCat));
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(*id, 0u);
    std::string out;
    ASSERT_TRUE(read_until(backend, *id, "READY", out));
    out.erase(0, out.find("READY") + 5);
    // "中文" split inside the first character, then the rest.
    const std::string text = "\xe4\xb8\xad\xe6\x96\x87|";
    ASSERT_TRUE(backend.write(*id, text.substr(0, 2)));
    ASSERT_TRUE(backend.write(*id, ""));
    ASSERT_TRUE(backend.write(*id, text.substr(2)));
    ASSERT_TRUE(read_until(backend, *id, "|", out));
    EXPECT_EQ(out, text);
    ASSERT_TRUE(backend.kill(*id));
}

TEST(InProcessBackend, ReadDrainsUpToTheLimitThenEndsWithEof) {
    InProcessBackend backend;
    auto id = backend.spawn(sh("stty raw -echo; head -c 2000000 /dev/zero | tr '\\0' x; printf END"));
    ASSERT_TRUE(id) << id.error();
    auto sub = backend.subscribe_output(*id);
    ASSERT_TRUE(sub);
    // Let the whole output queue up, so one read finds many waiting blocks. The subscription
    // may lose old blocks when it lags, never the newest: the end mark always arrives.
    std::string tail;
    while (tail.find("END") == std::string::npos) {
        auto r = (*sub)->recv(20s);
        ASSERT_EQ(r.status, OutputSubscription::Status::Block);
        tail = tail.substr(tail.size() < 2 ? 0 : tail.size() - 2) + as_text(*r.block);
    }
    auto first = backend.read(*id);
    ASSERT_TRUE(first) << first.error();
    EXPECT_GT(first->size(), pty::limits::kReadDrainBytes);
    EXPECT_LE(first->size(), pty::limits::kReadDrainBytes + pty::limits::kInProcessReadChunk);
    std::string all = as_text(*first);
    for (;;) {
        auto r = backend.read(*id);
        if (!r) {
            EXPECT_EQ(r.error(), "EOF");
            break;
        }
        all += as_text(*r);
    }
    EXPECT_EQ(all.size(), 2000003u);
    EXPECT_EQ(all.substr(all.size() - 3), "END");
    auto again = backend.read(*id);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "EOF");
}

TEST(InProcessBackend, ReadTimesOutAndTheTerminalKeepsRunning) {
    InProcessBackend backend(200ms);
    auto id = backend.spawn(sh("stty -echo; sleep 30"));
    ASSERT_TRUE(id);
    auto r = backend.read(*id);
    while (r && !r->empty()) r = backend.read(*id);  // anything printed at start
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "read timeout");
    EXPECT_TRUE(backend.os_pid(*id));
    ASSERT_TRUE(backend.kill(*id));
}

// The process id a script printed after `key` (its "$!"); none when the line never came.
std::optional<pid_t> printed_pid(InProcessBackend& backend, std::uint32_t id, const std::string& key) {
    std::string out;
    if (!read_until(backend, id, key, out)) return std::nullopt;
    out = out.substr(out.find(key));
    if (!read_until(backend, id, "\n", out)) return std::nullopt;
    return static_cast<pid_t>(std::stol(out.substr(key.size())));
}

TEST(InProcessBackend, AnEndedProgramsIdIsNotGivenOut) {
    InProcessBackend backend;
    auto id = backend.spawn(sh("read line; exit 0"));
    ASSERT_TRUE(id);
    auto leader = backend.os_pid(*id);
    ASSERT_TRUE(leader);
    ASSERT_TRUE(backend.write(*id, "go\n"));
    // Reaped, its id may go to any later process: what would signal it must not get it. Nothing
    // here asked for the exit, so the terminal itself is still listed.
    EXPECT_TRUE(testing::eventually([&] {
        auto pid = backend.os_pid(*id);
        return !pid && pid.error() == "pty process has ended";
    }));
}

TEST(InProcessBackend, KillEndsTheWholeSessionIncludingBackgroundJobs) {
    InProcessBackend backend;
    // One background sleep in the shell's group, one in a job group of its own (job control on).
    auto id = backend.spawn(sh("sleep 1000 & echo A=$!; set -m; sleep 1000 & echo B=$!; wait"));
    ASSERT_TRUE(id);
    auto printed = printed_pid(backend, *id, "B=");
    ASSERT_TRUE(printed);
    pid_t b = *printed;
    auto leader = backend.os_pid(*id);
    ASSERT_TRUE(leader);
    EXPECT_NE(*leader, *id);
    ASSERT_TRUE(testing::process_running(b));
    ASSERT_TRUE(backend.kill(*id));
    EXPECT_TRUE(pty::test::wait_dead(static_cast<pid_t>(*leader)));
    EXPECT_TRUE(pty::test::wait_dead(b));
    for (auto& r : {backend.read(*id).error(), backend.write(*id, "x").error(), backend.kill(*id).error(),
                    backend.resize(*id, 10, 10).error(), backend.idle_for(*id).error(),
                    backend.os_pid(*id).error(), backend.exit_status(*id).error(),
                    backend.subscribe_output(*id).error()})
        EXPECT_EQ(r, "Unavailable pid");
}

// A reaped leader's id may name a later session: only what started before the reap is ended.
TEST(InProcessBackend, ASessionKillAfterTheReapSparesWhatStartedLater) {
    const auto before = manager::boot_ticks_now();
    pid_t later = ::fork();
    if (later == 0) {
        ::setsid();
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(later, 0);
    ASSERT_TRUE(testing::eventually([&] { return ::getsid(later) == later; }));
    manager::kill_session(later, before - 1);
    EXPECT_TRUE(testing::process_running(later)) << "a session begun after the bound was ended";
    manager::kill_session(later, manager::boot_ticks_now());
    int status = 0;
    EXPECT_EQ(::waitpid(later, &status, 0), later);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(InProcessBackend, AJobLeftByAnEndedShellDiesWithKill) {
    InProcessBackend backend;
    auto id = backend.spawn(sh("trap '' HUP; sleep 1000 & echo B=$!; exit 0"));
    ASSERT_TRUE(id);
    auto printed = printed_pid(backend, *id, "B=");
    ASSERT_TRUE(printed);
    const auto job = *printed;
    ASSERT_TRUE(testing::eventually([&] { return !backend.os_pid(*id); }));  // the shell is reaped
    ASSERT_TRUE(testing::process_running(job));
    ASSERT_TRUE(backend.kill(*id));
    EXPECT_TRUE(pty::test::wait_dead(job));
}

TEST(InProcessBackend, BackgroundJobInTheShellGroupDiesWithKill) {
    InProcessBackend backend;
    auto id = backend.spawn(sh("sleep 1000 & echo A=$!; wait"));
    ASSERT_TRUE(id);
    auto printed = printed_pid(backend, *id, "A=");
    ASSERT_TRUE(printed);
    pid_t a = *printed;
    ASSERT_TRUE(backend.kill(*id));
    EXPECT_TRUE(pty::test::wait_dead(a));
}

TEST(InProcessBackend, ExitStatusReportsTheCodeAndForgetsTheTerminal) {
    InProcessBackend backend;
    auto id = backend.spawn(sh("exit 3"));
    ASSERT_TRUE(id);
    auto code = backend.exit_status(*id);
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(*code, 3u);
    // A second wait that arrives only after the end (the view's, after the task runner's).
    auto late = backend.exit_status(*id);
    ASSERT_TRUE(late) << late.error();
    EXPECT_EQ(*late, 3u);
    EXPECT_EQ(backend.kill(*id).error(), "Unavailable pid");
    EXPECT_EQ(backend.restart(*id).error(), "Unavailable pid");

    // A wait in progress when kill ends the terminal returns 1.
    auto id2 = backend.spawn(sh("sleep 1000"));
    ASSERT_TRUE(id2);
    EXPECT_EQ(*id2, 1u);
    std::thread killer([&] {
        std::this_thread::sleep_for(200ms);
        (void)backend.kill(*id2);
    });
    auto killed = backend.exit_status(*id2);
    killer.join();
    ASSERT_TRUE(killed);
    EXPECT_EQ(*killed, 1u);
}

TEST(InProcessBackend, RestartKeepsTheSpawnSizeAndParameters) {
    InProcessBackend backend;
    SpawnParams p = sh("stty size; echo SID=$TARNLEX_T; sleep 1000", 100, 30);
    p.env = {{"TARNLEX_T", "v1"}};
    p.session_id = "s-1";
    auto id = backend.spawn(p);
    ASSERT_TRUE(id);
    std::string out;
    ASSERT_TRUE(read_until(backend, *id, "SID=v1", out));
    EXPECT_NE(out.find("30 100"), std::string::npos) << out;
    ASSERT_TRUE(backend.resize(*id, 50, 10));
    auto again = backend.restart(*id);
    ASSERT_TRUE(again) << again.error();
    EXPECT_NE(*again, *id);
    EXPECT_EQ(backend.os_pid(*id).error(), "Unavailable pid");
    std::string out2;
    ASSERT_TRUE(read_until(backend, *again, "SID=v1", out2));
    EXPECT_NE(out2.find("30 100"), std::string::npos) << out2;
    auto active = backend.list_active();
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0], ActiveTerminal(*again, std::string("s-1")));
    ASSERT_TRUE(backend.kill(*again));
}

TEST(InProcessBackend, RefusalsBadEnvEntriesAndFailedSpawns) {
    InProcessBackend backend;
    EXPECT_EQ(backend.snapshot(7, true).error(), "Unavailable pid");
    EXPECT_EQ(backend.resume_at(7, 0).error(), "Unavailable pid");
    EXPECT_EQ(backend.reset_screen(7).error(), "这个终端后端不支持 reset_screen");
    // The screen model is sized like the terminal: a size no screen should have is refused first.
    SpawnParams huge = sh("true");
    huge.cols = 65535;
    huge.rows = 65535;
    EXPECT_EQ(backend.spawn(huge).error(), "terminal size 65535x65535 is too large (at most 2000x1000)");

    SpawnParams missing;
    missing.file = "/nonexistent/tarnlex-no-such-program";
    auto failed = backend.spawn(missing);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("os error 2"), std::string::npos) << failed.error();
    SpawnParams bad_cwd = sh("true");
    bad_cwd.cwd = "/nonexistent/tarnlex-no-such-dir";
    EXPECT_FALSE(backend.spawn(bad_cwd));

    SpawnParams p = sh("printf '<%s>' \"$GOOD\"");
    p.env = {{"GOOD", "yes"}, {"", "empty-name"}, {std::string("A\0B", 3), "x"}, {"BAD", std::string("1\0 2", 4)}};
    auto id = backend.spawn(p);
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(*id, 0u);  // failed spawns did not use ids
    std::string out;
    EXPECT_TRUE(read_until(backend, *id, "<yes>", out));
    EXPECT_TRUE(backend.list_active()[0].second == std::nullopt);
}

TEST(InProcessBackend, SubscriptionGetsOnlyLaterOutputAndIdleForGrows) {
    InProcessBackend backend;
    auto id = backend.spawn(sh(kRawCat));
    ASSERT_TRUE(id);
    std::string out;
    ASSERT_TRUE(read_until(backend, *id, "READY", out));
    auto idle1 = backend.idle_for(*id);
    auto sub = backend.subscribe_output(*id);
    ASSERT_TRUE(sub);
    ASSERT_TRUE(backend.write(*id, "later"));
    std::string got;
    while (got.size() < 5) {
        auto r = (*sub)->recv(20s);
        ASSERT_EQ(r.status, OutputSubscription::Status::Block);
        got += as_text(*r.block);
    }
    EXPECT_EQ(got, "later");
    auto idle2 = backend.idle_for(*id);
    EXPECT_GT(*idle2, *idle1);
    ASSERT_TRUE(backend.kill(*id));
    EXPECT_EQ((*sub)->recv(20s).status, OutputSubscription::Status::Closed);
}

TEST(OutputBroadcast, LaggingReceiverLosesTheOldestBlocks) {
    OutputBroadcast tx(4);
    auto rx = tx.subscribe();
    for (std::uint8_t i = 0; i < 6; ++i) tx.send(&i, 1);
    auto r = rx->recv(0ms);
    ASSERT_EQ(r.status, OutputSubscription::Status::Block);
    EXPECT_EQ((*r.block)[0], 2);
    EXPECT_EQ(r.lost_before, 2u);
    EXPECT_EQ(rx->recv(0ms).lost_before, 0u);
}

// Big blocks are bounded by their bytes too: a block that does not fit pushes out as many of the
// oldest as it needs, and one larger than the bound still arrives, alone.
TEST(OutputBroadcast, LaggingReceiverKeepsBoundedBytes) {
    OutputBroadcast tx(256, 10);
    auto rx = tx.subscribe();
    auto send = [&](std::uint8_t tag, std::size_t size) {
        const std::vector<std::uint8_t> block(size, tag);
        tx.send(block.data(), block.size());
    };
    send(1, 4);
    send(2, 4);
    send(3, 2);   // 10 bytes: all kept
    send(4, 5);   // drops 1 and 2
    send(5, 12);  // larger than the bound: drops 3 and 4, kept alone
    send(6, 1);   // drops 5
    std::vector<std::pair<int, std::uint64_t>> got;
    for (auto r = rx->recv(0ms); r.status == OutputSubscription::Status::Block; r = rx->recv(0ms)) got.emplace_back((*r.block)[0], r.lost_before);
    const std::vector<std::pair<int, std::uint64_t>> expected = {{6, 5}};
    EXPECT_EQ(got, expected);
    send(7, 3);
    send(8, 3);
    got.clear();
    for (auto r = rx->recv(0ms); r.status == OutputSubscription::Status::Block; r = rx->recv(0ms)) got.emplace_back((*r.block)[0], r.lost_before);
    EXPECT_EQ(got, (std::vector<std::pair<int, std::uint64_t>>{{7, 0}, {8, 0}}));
}

// A loss reported by the source sits after what the receiver already holds, and adds up with
// the receiver's own overflow wherever the two meet.
TEST(OutputBroadcast, UpstreamLossIsAnnouncedOnTheNextBlock) {
    struct Case {
        const char* name;
        std::size_t capacity;
        std::vector<int> script;  // >= 0: send that byte; < 0: mark that many blocks lost
        std::vector<std::pair<int, std::uint64_t>> expected;  // byte and lost_before, in order
    };
    const std::vector<Case> cases = {
        {"loss between queued blocks", 8, {1, -3, 2}, {{1, 0}, {2, 3}}},
        {"loss with nothing queued", 8, {-2, 1, 2}, {{1, 2}, {2, 0}}},
        {"overflow drops the block before the loss", 2, {1, -1, 2, 3}, {{2, 2}, {3, 0}}},
        {"overflow of a lone block joins the pending loss", 1, {1, -2, 2}, {{2, 3}}},
        {"a loss after the last block shows nowhere", 8, {1, -4}, {{1, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OutputBroadcast tx(c.capacity);
        auto rx = tx.subscribe();
        for (int step : c.script) {
            if (step < 0) {
                tx.mark_lost(static_cast<std::uint64_t>(-step));
            } else {
                const auto byte = static_cast<std::uint8_t>(step);
                tx.send(&byte, 1);
            }
        }
        std::vector<std::pair<int, std::uint64_t>> got;
        for (auto r = rx->recv(0ms); r.status == OutputSubscription::Status::Block; r = rx->recv(0ms))
            got.emplace_back((*r.block)[0], r.lost_before);
        EXPECT_EQ(got, c.expected);
    }
}

}  // namespace
}  // namespace tarnlex::pty
