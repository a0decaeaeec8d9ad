// A terminal in the PTY host paced by its reader: a reader that falls behind loses nothing (the
// program waits), and one that stops reading holds the program back only for the grace time.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <thread>

#include "pty/frame_io.h"
#include "pty/in_process_backend.h"
#include "pty/rpc_backend.h"
#include "pty/rpc_client.h"
#include "pty/terminal_screen.h"
#include "pty_test_util.h"
#include "support/real_pty_host.h"
#include "support/temp_dir.h"

namespace tarnlex::pty::rpc {
namespace {

using namespace std::chrono_literals;
using tarnlex::testing::RealPtyHost;

// Far more than the host client's budget, so an unpaced reader that lags loses the oldest part.
constexpr int kLines = 2'000'000;
constexpr std::uint64_t kHostRing = 65536;

std::string seq_text(int n) {
    std::string s;
    for (int i = 1; i <= n; ++i) s += std::to_string(i) + "\n";
    return s;
}

struct Paced {
    testing::TempDir dir;
    RealPtyHost host{dir / "h.sock", kHostRing};
    std::shared_ptr<RpcClient> client;
    std::shared_ptr<pty::RpcBackend> backend;

    explicit Paced(std::chrono::milliseconds grace) {
        auto c = open_pipe_and_hello(host.endpoint(), std::chrono::steady_clock::now() + 10s);
        if (!c) {
            ADD_FAILURE() << c.error();
            return;
        }
        client = std::make_shared<RpcClient>(host.endpoint(), nullptr, ConnectTimings{});
        client->start(std::move(*c));
        backend = std::make_shared<pty::RpcBackend>(client, nullptr, 30s, grace);
    }
    // A program that prints `seq 1 kLines` once it reads a key, then "DONE".
    std::uint32_t spawn_gated() {
        pty::SpawnParams p;
        p.file = "sh";
        p.args = {"-c", fmt::format("stty raw -echo -opost; printf R; head -c1 >/dev/null; seq 1 {}; printf DONE; exec sleep 1000", kLines)};
        auto id = backend->spawn(p);
        EXPECT_TRUE(id) << id.error();
        std::string ready;
        EXPECT_TRUE(pty::test::read_until(*backend, *id, "R", ready));
        EXPECT_EQ(ready, "R");
        return *id;
    }
    // What the host has read of the program so far, asked on a connection of its own.
    std::uint64_t host_total() {
        auto c = open_pipe_and_hello(host.endpoint(), std::chrono::steady_clock::now() + 10s);
        EXPECT_TRUE(c) << c.error();
        if (!c) return 0;
        EXPECT_TRUE(write_request(c->write_fd, request::ListSessions{}));
        auto r = read_one_frame(*c->reader, std::chrono::steady_clock::now() + 60s);
        c->close();
        EXPECT_TRUE(r && std::holds_alternative<response::Sessions>(*r));
        if (!r || !std::holds_alternative<response::Sessions>(*r)) return 0;
        const auto& all = std::get<response::Sessions>(*r).sessions;
        return all.empty() ? 0 : all.front().total_output_bytes;
    }
    bool wait_host_total(std::uint64_t at_least) {
        for (int i = 0; i < 2400; ++i) {
            if (host_total() >= at_least) return true;
            std::this_thread::sleep_for(25ms);
        }
        return false;
    }
};

TEST(PtyPacing, AReaderThatFallsBehindLosesNothingWhileTheProgramWaits) {
    Paced t(10min);  // the reader never lapses here
    ASSERT_TRUE(t.backend);
    const auto id = t.spawn_gated();
    ASSERT_TRUE(t.backend->write(id, "g"));
    // One read paces the host; then the reader stays away while the program writes on.
    std::string out;
    ASSERT_TRUE(pty::test::read_until(*t.backend, id, "\n", out));
    ASSERT_TRUE(t.wait_host_total(pty::limits::kPacedPushWindowBytes));
    // The host stops a window past what was read, plus what its ring holds: the program waits.
    const std::uint64_t read_first = 1 + out.size();  // "R" before it
    EXPECT_LE(t.host_total(), read_first + pty::limits::kPacedPushWindowBytes + kHostRing);
    ASSERT_TRUE(pty::test::read_until(*t.backend, id, "DONE", out, 300s));
    EXPECT_TRUE(out == seq_text(kLines) + "DONE") << "got " << out.size() << " bytes";
    ASSERT_TRUE(t.backend->kill(id));
}

TEST(PtyPacing, AReaderThatStopsReadingHoldsTheProgramOnlyForTheGrace) {
    Paced t(200ms);
    ASSERT_TRUE(t.backend);
    const auto id = t.spawn_gated();
    ASSERT_TRUE(t.backend->write(id, "g"));
    std::string out;
    ASSERT_TRUE(pty::test::read_until(*t.backend, id, "\n", out));
    // No read follows: once the grace is over the program runs to its end, the output going
    // into the backlog, whose newest part a later read still finds.
    const std::uint64_t all = 1 + seq_text(kLines).size() + 4;
    ASSERT_TRUE(t.wait_host_total(all));
    std::string rest;
    ASSERT_TRUE(pty::test::read_until(*t.backend, id, "DONE", rest, 120s));
    EXPECT_LT(rest.size(), seq_text(kLines).size());  // the oldest went past the budget, as before
    ASSERT_TRUE(t.backend->kill(id));
}

TEST(PtyPacing, AnInProcessTerminalWhoseReaderStopsRunsOnAfterTheGrace) {
    pty::InProcessBackend backend(30s, 200ms);
    pty::SpawnParams p;
    p.file = "sh";
    p.args = {"-c", fmt::format("stty raw -echo -opost; printf R; head -c1 >/dev/null; seq 1 {}; printf DONE; exec sleep 1000", kLines)};
    auto id = backend.spawn(p);
    ASSERT_TRUE(id) << id.error();
    std::string out;
    ASSERT_TRUE(pty::test::read_until(backend, *id, "R", out));
    ASSERT_TRUE(backend.write(*id, "g"));
    ASSERT_TRUE(pty::test::read_until(backend, *id, "\n", out));
    // Nobody reads now: far more than the read queue holds is written, and the screen still
    // reaches the end.
    bool done = false;
    for (int i = 0; i < 2400 && !done; ++i) {
        auto snap = backend.snapshot(*id, false);
        ASSERT_TRUE(snap) << snap.error();
        done = pty::screen_text(snap->cols, snap->rows, snap->data).find("DONE") != std::string::npos;
        if (!done) std::this_thread::sleep_for(25ms);
    }
    EXPECT_TRUE(done);
    std::string rest;
    ASSERT_TRUE(pty::test::read_until(backend, *id, "DONE", rest, 120s));
    EXPECT_LT(rest.size(), seq_text(kLines).size());
    ASSERT_TRUE(backend.kill(*id));
}

}  // namespace
}  // namespace tarnlex::pty::rpc
