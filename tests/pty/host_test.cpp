/*
 * Runs a PTY host and checks over its Unix socket how sessions outlive clients, how output is
 * replayed, what snapshots hold, which limits apply and who may connect. Tests that use
 * connect_at_startup see what the application sees, a backend with numeric ids and a read
 * position; tests that use RawClient write the protocol frames themselves and see the pushes
 * between replies. Output arrives in its own time, so a test first waits for a printed mark or a
 * byte total and then asserts.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fstream>
#include <thread>

#include "core/child_env.h"
#include "pty/endpoint.h"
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

// A bare protocol connection, for exact control over offsets.
struct RawClient {
    Connection c;
    // A failed hello leaves the connection unset, which ok() reports, so a test checks that before
    // it sends.
    explicit RawClient(const std::string& endpoint) {
        auto r = open_pipe_and_hello(endpoint, std::chrono::steady_clock::now() + 10s);
        if (r) c = std::move(*r);
    }
    ~RawClient() { c.close(); }
    bool ok() const { return c.read_fd >= 0; }
    void send(const PtyRequest& r) { ASSERT_TRUE(write_request(c.write_fd, r)); }
    // A failed read is recorded and turned into an Err reply. A caller that expects another kind
    // then fails in std::get or its own check instead of using a missing value.
    PtyResponse next() {
        // A bound on a wait, generous for a machine busy with the rest of the suite.
        auto r = read_one_frame(*c.reader, std::chrono::steady_clock::now() + 60s);
        EXPECT_TRUE(r) << r.error();
        return r ? *r : PtyResponse(response::Err{"read failed"});
    }
    // The next reply; pushes met on the way are kept in `pushes`.
    PtyResponse reply() {
        for (;;) {
            auto r = next();
            // Once a session is subscribed, its output can arrive between a request and the
            // answer, so tests with a live subscription call reply, and next only where the push
            // itself is wanted.
            if (std::holds_alternative<response::Output>(r) || std::holds_alternative<response::GapWarning>(r) ||
                std::holds_alternative<response::Exited>(r)) {
                pushes.push_back(std::move(r));
                continue;
            }
            return r;
        }
    }
    std::vector<PtyResponse> pushes;
    // Polls the session list until the host has counted that many bytes of output, sleeping about
    // ten seconds in all at most (400 times 25 ms). It needs no subscription, so it causes no
    // pushes. The total covers everything ever printed, including bytes the ring has already
    // dropped.
    SessionInfo wait_total(const std::string& sid, std::uint64_t total) {
        for (int i = 0; i < 400; ++i) {
            send(request::ListSessions{});
            auto r = reply();
            for (const auto& s : std::get<response::Sessions>(r).sessions)
                if (s.session_id == sid && s.total_output_bytes >= total) return s;
            std::this_thread::sleep_for(25ms);
        }
        ADD_FAILURE() << "output of " << sid << " never reached " << total;
        return {};
    }
};

request::Spawn sh_spawn(const std::string& sid, const std::string& script, std::uint16_t cols = 80, std::uint16_t rows = 24) {
    return request::Spawn{sid, "sh", {"-c", script}, cols, rows, std::nullopt, {}, {}};
}

// Each test gets a new fixture and so its own folder, which is why they can all name their socket
// h.sock.
class HostTest : public ::testing::Test {
protected:
    testing::TempDir dir;
};

TEST_F(HostTest, SessionsSurviveTheClientAndAreAdoptedByTheNext) {
    RealPtyHost host(dir / "h.sock");
    ASSERT_TRUE(host.ok());
    std::string held_pid;
    {
        auto first = connect_at_startup(host.endpoint(), nullptr);
        ASSERT_TRUE(first) << first.error();
        pty::SpawnParams p;
        p.file = "sh";
        // Raw mode without echo makes cat's copy the only output and passes input on without
        // waiting for a newline. READY is printed after stty, so once it is read the mode is in
        // force.
        p.args = {"-c", "stty raw -echo; printf READY; exec cat"};
        p.session_id = "keep-me";
        auto id = first->backend->spawn(p);
        ASSERT_TRUE(id) << id.error();
        // The id is the client's own number for the session, not the process id, as the check on
        // os_pid below confirms.
        EXPECT_EQ(*id, 1u);
        std::string out;
        ASSERT_TRUE(pty::test::read_until(*first->backend, *id, "READY", out));
        auto pid = first->backend->os_pid(*id);
        ASSERT_TRUE(pid);
        EXPECT_NE(*pid, *id);
        held_pid = std::to_string(*pid);
    }  // the application goes away
    auto second = connect_at_startup(host.endpoint(), nullptr);
    ASSERT_TRUE(second) << second.error();
    auto& backend = *second->backend;
    auto active = backend.list_active();
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].second, "keep-me");
    auto id = active[0].first;
    // The same process id shows that the shell itself was kept, not started anew under the old
    // name.
    EXPECT_EQ(std::to_string(*backend.os_pid(id)), held_pid);
    ASSERT_TRUE(backend.write(id, "again|"));
    std::string out;
    ASSERT_TRUE(pty::test::read_until(backend, id, "again|", out));
    EXPECT_EQ(out, "again|");  // adopted from the current end: nothing old replayed
    ASSERT_TRUE(backend.kill(id));
    // A killed session loses its id at once, so a later write names the id as not found.
    EXPECT_EQ(backend.write(id, "x").error(), fmt::format("pty id {} not found", id));
    EXPECT_TRUE(backend.list_active().empty());
}

// The host keeps the environment it started with; a variable the application removed later must
// not reach the terminals it starts, while one the caller sets itself still does.
TEST_F(HostTest, AVariableRemovedAfterTheHostStartedStaysOutOfItsTerminals) {
    // Both variables are set before the host starts, so it inherits them. Only the first is
    // removed later.
    testing::ScopedEnv held("TARNLEX_HELD", "from-start");
    testing::ScopedEnv kept("TARNLEX_KEPT", "kept");
    RealPtyHost host(dir / "h.sock");
    ASSERT_TRUE(host.ok());
    auto client = connect_at_startup(host.endpoint(), nullptr);
    ASSERT_TRUE(client) << client.error();
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"removed", {}, "[unset][kept]"},
        {"removed, then set by the caller", {{"TARNLEX_HELD", "caller"}}, "[caller][kept]"},
    };
    // The host is already running with its own copy, so the removal has to travel with each spawn
    // request.
    core::remove_child_env_var("TARNLEX_HELD");
    for (const auto& c : cases) {
        pty::SpawnParams p;
        p.file = "sh";
        // The form without a colon gives "unset" only for a variable that does not exist; one that
        // was merely emptied would print [] and fail.
        p.args = {"-c", "stty -echo; printf '[%s][%s]END' \"${TARNLEX_HELD-unset}\" \"${TARNLEX_KEPT-unset}\"; exec cat"};
        p.env = c.env;
        auto id = client->backend->spawn(p);
        ASSERT_TRUE(id) << id.error();
        std::string out;
        EXPECT_TRUE(pty::test::read_until(*client->backend, *id, "END", out)) << c.name;
        EXPECT_EQ(out, c.expected + "END") << c.name;
        EXPECT_TRUE(client->backend->kill(*id));
    }
    // The removal applies to the whole test process, so it is undone for the tests that follow.
    core::clear_child_env_override("TARNLEX_HELD");
}

TEST_F(HostTest, SubscriptionReplaysFromAHeldOffsetOrWarnsOfAGap) {
    RealPtyHost host(dir / "h.sock", 65536);
    ASSERT_TRUE(host.ok());
    RawClient raw(host.endpoint());
    ASSERT_TRUE(raw.ok());
    // With output processing off the terminal adds no carriage returns, so offsets count exactly
    // the bytes printed. The sleep keeps the session alive.
    raw.send(sh_spawn("short", "stty -opost; printf 0123456789; exec sleep 1000"));
    ASSERT_TRUE(std::holds_alternative<response::SpawnOk>(raw.next()));
    raw.send(sh_spawn("long", "stty -opost; head -c 100000 /dev/zero | tr '\\0' a; exec sleep 1000"));
    ASSERT_TRUE(std::holds_alternative<response::SpawnOk>(raw.next()));
    // The id is still in use, so the spawn is refused. With no subscription yet, the next frame is
    // sure to be the reply.
    raw.send(sh_spawn("short", "true"));
    auto dup = raw.next();
    ASSERT_TRUE(std::holds_alternative<response::Err>(dup));
    EXPECT_NE(std::get<response::Err>(dup).message.find("session already exists"), std::string::npos);
    raw.wait_total("short", 10);
    auto info = raw.wait_total("long", 100000);
    // The ring holds the last 65536 of 100000 bytes, so the oldest one left is at 34464.
    EXPECT_EQ(info.ring_oldest_offset, 100000u - 65536u);

    // Offset 3 is still held, so the replay starts right there: of "0123456789" the last seven
    // bytes come.
    raw.send(request::Subscribe{"short", 3});
    auto out = std::get<response::Output>(raw.next());
    EXPECT_EQ(out.offset, 3u);
    EXPECT_EQ(std::string(out.data.begin(), out.data.end()), "3456789");

    // Offset 10 lies before 34464, so the host first tells where it can start and then sends from
    // there.
    raw.send(request::Subscribe{"long", 10});
    auto gap = std::get<response::GapWarning>(raw.next());
    EXPECT_EQ(gap.requested_offset, 10u);
    EXPECT_EQ(gap.actual_offset, 100000u - 65536u);
    std::uint64_t next = gap.actual_offset;
    // The replay may be split over several frames; each must begin where the one before it ended,
    // with no hole or overlap.
    while (next < 100000) {
        auto o = std::get<response::Output>(raw.next());
        EXPECT_EQ(o.offset, next);
        next += o.data.size();
    }
    raw.send(request::Kill{"short"});
    // The reply and the exit push of the killed session come in either order.
    bool ok = false;
    std::optional<std::int32_t> code;
    for (int i = 0; i < 2; ++i) {
        auto m = raw.next();
        if (std::holds_alternative<response::Ok>(m)) ok = true;
        if (auto* e = std::get_if<response::Exited>(&m)) code = e->code;
    }
    EXPECT_TRUE(ok);
    EXPECT_EQ(code, 1);
    raw.send(request::Ping{});
    EXPECT_TRUE(std::holds_alternative<response::Pong>(raw.next()));
}

TEST_F(HostTest, SnapshotRebuildsTheScreenWithHistoryAndTheAlternateScreen) {
    RealPtyHost host(dir / "h.sock", 1 << 20);
    ASSERT_TRUE(host.ok());
    auto connected = connect_at_startup(host.endpoint(), nullptr);
    ASSERT_TRUE(connected) << connected.error();
    auto& backend = *connected->backend;
    pty::SpawnParams p;
    p.file = "sh";
    p.cols = 40;
    p.rows = 8;
    // 30 numbered lines (22 go to the scroll-back), colours, a wide character, then a mark.
    p.args = {"-c",
              "stty -echo; printf R; read x; i=1; while [ $i -le 30 ]; do printf 'line %s\\n' $i; i=$((i+1)); done; "
              "printf '\\033[1;31mred\\033[0m \\033[48;5;200mbg\\033[0m 中文 end'; printf '\\033[3;5H@'; "
              "read x; printf '\\033[?1049h\\033[HALT SCREEN\\033[5;2Hx'; exec sleep 1000"};
    auto id = backend.spawn(p);
    ASSERT_TRUE(id) << id.error();
    // "R" is read before subscribing, and nothing follows it until the line below is written:
    // the subscription sees exactly the output drawn after the reset.
    std::string ready;
    ASSERT_TRUE(pty::test::read_until(backend, *id, "R", ready));
    auto sub = backend.subscribe_output(*id);
    ASSERT_TRUE(sub);
    // The reference screen, fed with the live output. Each snapshot must rebuild a screen equal to
    // it.
    pty::TerminalScreen direct(40, 8, 1000);
    std::string seen;
    // Clears the "R" from the host's screen. The reference never saw it, so both start blank.
    ASSERT_TRUE(backend.reset_screen(*id));
    ASSERT_TRUE(backend.write(*id, "\n"));
    // Searches everything received so far, so a mark split over two blocks is still found. A
    // receive that brings no block is tried again until the 20 seconds are over.
    auto feed_until = [&](const std::string& needle) {
        auto end = std::chrono::steady_clock::now() + 20s;
        while (seen.find(needle) == std::string::npos && std::chrono::steady_clock::now() < end) {
            auto r = (*sub)->recv(1s);
            if (r.status != pty::OutputSubscription::Status::Block) continue;
            direct.feed(r.block->data(), r.block->size());
            seen.append(r.block->begin(), r.block->end());
        }
        return seen.find(needle) != std::string::npos;
    };
    ASSERT_TRUE(feed_until("@")) << seen;
    // Feeds a snapshot to a fresh screen and compares it row by row with the reference, and with
    // history also line by line through the scroll-back.
    auto compare = [&](bool history) {
        auto snap = backend.snapshot(*id, history);
        ASSERT_TRUE(snap) << snap.error();
        EXPECT_EQ(snap->cols, 40);
        EXPECT_EQ(snap->rows, 8);
        pty::TerminalScreen rebuilt(snap->cols, snap->rows, 1000);
        rebuilt.feed(snap->data.data(), snap->data.size());
        for (int r = 0; r < 8; ++r) EXPECT_EQ(rebuilt.row_text(r), direct.row_text(r)) << "row " << r;
        EXPECT_EQ(rebuilt.alt_screen(), direct.alt_screen());
        if (history) {
            ASSERT_EQ(rebuilt.history_size(), direct.history_size());
            for (std::size_t i = 0; i < direct.history_size(); ++i)
                EXPECT_EQ(rebuilt.history_text(i), direct.history_text(i)) << "history " << i;
            EXPECT_EQ(rebuilt.history_text(0), "line 1");
        } else {
            // A snapshot taken without history must not push lines into the scroll-back while it
            // draws.
            EXPECT_EQ(rebuilt.history_size(), 0u);
        }
        std::string colour = "\x1b[0;1;31mred";
        // The red text is on the main screen only, so the alternate screen has no such sequence to
        // find.
        if (!direct.alt_screen()) {
            EXPECT_NE(std::string(snap->data.begin(), snap->data.end()).find(colour), std::string::npos);
        }
    };
    compare(true);
    compare(false);
    // The mark was drawn at row 3, column 5, counted from one, so it replaces the blank after
    // "line" in the row with index 2.
    EXPECT_EQ(direct.row_text(2).substr(0, 5), "line@");
    ASSERT_TRUE(backend.write(*id, "\n"));
    // The needle contains the cursor move as well as the letter, so the switch to the alternate
    // screen before it has been fed too.
    ASSERT_TRUE(feed_until("\033[5;2Hx")) << seen;
    ASSERT_TRUE(direct.alt_screen());
    compare(false);
    // The reset must blank the screen even while the program is on its alternate one.
    ASSERT_TRUE(backend.reset_screen(*id));
    auto blank = backend.snapshot(*id, true);
    ASSERT_TRUE(blank);
    EXPECT_EQ(pty::screen_text(blank->cols, blank->rows, blank->data), "");
    ASSERT_TRUE(backend.kill(*id));
}

TEST_F(HostTest, SnapshotRightAfterABurstHoldsAllOfIt) {
    // A ring smaller than the burst: the screen model must still see every byte before a snapshot.
    RealPtyHost host(dir / "h.sock", 65536);
    ASSERT_TRUE(host.ok());
    auto connected = connect_at_startup(host.endpoint(), nullptr);
    ASSERT_TRUE(connected) << connected.error();
    auto& backend = *connected->backend;
    pty::SpawnParams p;
    p.file = "sh";
    p.cols = 40;
    p.rows = 8;
    // seq prints 108894 bytes before the terminal adds its carriage returns, well over the 65536
    // the ring holds. A screen built from the ring alone would lack the early lines.
    p.args = {"-c", "stty -echo; seq 1 20000; printf END; exec sleep 1000"};
    auto id = backend.spawn(p);
    ASSERT_TRUE(id) << id.error();
    std::string out;
    ASSERT_TRUE(pty::test::read_until(backend, *id, "END", out));
    auto snap = backend.snapshot(*id, true);
    ASSERT_TRUE(snap) << snap.error();
    pty::TerminalScreen rebuilt(snap->cols, snap->rows, 10000);
    rebuilt.feed(snap->data.data(), snap->data.size());
    // Eight rows hold the seven numbers from 19994 to 20000 and END, so 19993 is the newest line
    // of the scroll-back.
    EXPECT_EQ(rebuilt.text(), "19994\n19995\n19996\n19997\n19998\n19999\n20000\nEND");
    ASSERT_GT(rebuilt.history_size(), 0u);
    EXPECT_EQ(rebuilt.history_text(rebuilt.history_size() - 1), "19993");
    ASSERT_TRUE(backend.kill(*id));
}

TEST_F(HostTest, ASnapshotLargerThanAFrameKeepsTheNewestScrollBack) {
    // 2600 lines of 200 cells, each cell in its own colours: over 16 MiB once encoded.
    constexpr int kCols = 200, kLines = 2600;
    auto file = dir / "colours.txt";
    {
        std::ofstream out(file, std::ios::binary);
        for (int line = 1; line <= kLines; ++line) {
            std::string row = fmt::format("\x1b[0mL{:04}", line);
            // The label "L0001" fills the first five cells, so the coloured ones start at 5 and
            // the row is exactly 200 wide. The colours change with every column, so neighbouring
            // cells cannot share one colour sequence.
            for (int c = 5; c < kCols; ++c)
                row += fmt::format("\x1b[38;2;{};{};200;48;2;{};90;{}m{}", line % 256, c, c, line % 256, char('a' + c % 26));
            out << row << "\r\n";
        }
        out << "\x1b[0mEND";
    }
    const auto size = std::filesystem::file_size(file);
    RealPtyHost host(dir / "h.sock");
    ASSERT_TRUE(host.ok());
    RawClient raw(host.endpoint());
    ASSERT_TRUE(raw.ok());
    // Without output processing the file's own line ends pass unchanged, so the byte total to wait
    // for equals the file size.
    raw.send(sh_spawn("big", "stty -opost -echo; cat " + file.string() + "; exec sleep 1000", kCols, 10));
    ASSERT_TRUE(std::holds_alternative<response::SpawnOk>(raw.reply()));
    raw.wait_total("big", size);
    raw.send(request::Snapshot{"big", true});
    auto snap = std::get<response::Snapshot>(raw.reply());
    EXPECT_LE(snap.data.size(), pty::limits::kMaxFrameBytes);
    // The lower bound shows that the scroll-back was trimmed to fit, not dropped altogether.
    EXPECT_GT(snap.data.size(), pty::limits::kMaxFrameBytes / 2);
    pty::TerminalScreen rebuilt(snap.cols, snap.rows, 10000);
    rebuilt.feed(snap.data.data(), snap.data.size());
    ASSERT_GT(rebuilt.history_size(), 100u);
    const std::size_t kept = rebuilt.history_size() - 1;  // below the notice
    EXPECT_EQ(rebuilt.history_text(0).substr(0, 1), "[");
    // Ten rows show nine lines and END, so 2591 lines went to the scroll-back. If 2000 of them
    // were kept, the notice must speak of 591 older lines.
    EXPECT_NE(rebuilt.history_text(0).find(fmt::format("{} older lines", kLines - 9 - kept)), std::string::npos)
        << rebuilt.history_text(0);
    // The newest line of the scroll-back is L2591, directly above the L2592 at the top of the
    // screen: the trimming took the oldest end.
    EXPECT_EQ(rebuilt.history_text(rebuilt.history_size() - 1).substr(0, 5), fmt::format("L{:04}", kLines - 9));
    EXPECT_EQ(rebuilt.row_text(9), "END");
    raw.send(request::Ping{});
    EXPECT_TRUE(std::holds_alternative<response::Pong>(raw.reply()));
}

// Both back ends: output that came after the last read and before the snapshot is in the
// snapshot, so reads resumed at the snapshot's offset give only what came after it.
class SnapshotResume : public HostTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SnapshotResume, ReadsGoOnExactlyWhereTheSnapshotEnds) {
    // Declared before the backend, so the host is still there when the backend is destroyed. It
    // stays empty in the in-process run.
    std::optional<RealPtyHost> host;
    std::shared_ptr<pty::PtyBackend> backend;
    if (GetParam()) {
        host.emplace(dir / "h.sock");
        ASSERT_TRUE(host->ok());
        auto connected = connect_at_startup(host->endpoint(), nullptr);
        ASSERT_TRUE(connected) << connected.error();
        backend = connected->backend;
    } else {
        backend = std::make_shared<pty::InProcessBackend>();
    }
    pty::SpawnParams p;
    p.file = "sh";
    p.cols = 40;
    p.rows = 8;
    // Each read holds the next letter back until the test writes a newline, so the test decides
    // when B and C appear.
    p.args = {"-c", "stty -echo; printf 'A\\n'; read x; printf 'B\\n'; read x; printf 'C\\n'; exec sleep 1000"};
    auto id = backend->spawn(p);
    ASSERT_TRUE(id) << id.error();
    std::string read;
    ASSERT_TRUE(pty::test::read_until(*backend, *id, "A\r\n", read));
    ASSERT_EQ(read, "A\r\n");
    // B arrives while nobody reads: the subscription shows it has come.
    auto sub = backend->subscribe_output(*id);
    ASSERT_TRUE(sub);
    auto wait_for = [&](const std::string& needle) {
        std::string seen;
        while (seen.find(needle) == std::string::npos) {
            auto r = (*sub)->recv(60s);
            if (r.status != pty::OutputSubscription::Status::Block) return false;
            seen.append(r.block->begin(), r.block->end());
        }
        return true;
    };
    ASSERT_TRUE(backend->write(*id, "\n"));
    ASSERT_TRUE(wait_for("B\r\n"));
    auto snap = backend->snapshot(*id, true);
    ASSERT_TRUE(snap) << snap.error();
    // "A\r\n" and "B\r\n" are three bytes each, so the snapshot ends at offset 6.
    EXPECT_EQ(snap->offset, 6u);
    EXPECT_EQ(pty::screen_text(snap->cols, snap->rows, snap->data), "A\nB");
    ASSERT_TRUE(backend->write(*id, "\n"));
    ASSERT_TRUE(wait_for("C\r\n"));
    // The reads had stopped at offset 3. Without this move to 6 they would give B a second time.
    ASSERT_TRUE(backend->resume_at(*id, snap->offset));
    std::string after;
    ASSERT_TRUE(pty::test::read_until(*backend, *id, "C\r\n", after));
    EXPECT_EQ(after, "C\r\n") << "B was in the snapshot and must not come again";
    pty::TerminalScreen rebuilt(snap->cols, snap->rows, 100);
    rebuilt.feed(snap->data.data(), snap->data.size());
    // The snapshot and the bytes read after it must add up to the whole screen, with nothing
    // missing or doubled.
    rebuilt.feed(reinterpret_cast<const std::uint8_t*>(after.data()), after.size());
    EXPECT_EQ(rebuilt.text(), "A\nB\nC");
    ASSERT_TRUE(backend->kill(*id));
}

INSTANTIATE_TEST_SUITE_P(BothBackEnds, SnapshotResume, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PtyHost" : "InProcess"; });

// A terminal holds only its own three streams: nothing the application or the host opened (a log
// file, a socket, a descriptor a library opened without close-on-exec) reaches the shell. The
// descriptor below is opened without O_CLOEXEC and so is inherited by the host started after it.
TEST_F(HostTest, ATerminalOnEitherBackEndHoldsOnlyItsThreeStreams) {
    const int leaked = ::open("/dev/null", O_RDONLY);
    // A lower number would be one of the three streams a terminal rightly holds, and the test
    // would prove nothing.
    ASSERT_GE(leaked, 3);
    RealPtyHost host(dir / "h.sock");
    ASSERT_TRUE(host.ok());
    auto client = connect_at_startup(host.endpoint(), nullptr);
    ASSERT_TRUE(client) << client.error();
    pty::InProcessBackend in_process;
    struct Case {
        // Cases refer to the back ends by reference, so both must outlive the list.
        const char* name;
        pty::PtyBackend& backend;
    };
    const std::vector<Case> cases = {{"in process", in_process}, {"PTY host", *client->backend}};
    for (const auto& c : cases) {
        pty::SpawnParams p;
        p.file = "sh";
        // The shell's own descriptors, listed by a child so the listing opens none of its own.
        p.args = {"-c", "stty -echo -onlcr; printf '[FD\\n'; ls -1 /proc/$$/fd; printf 'END]'; exec cat"};
        auto id = c.backend.spawn(p);
        ASSERT_TRUE(id) << c.name << ": " << id.error();
        std::string out;
        EXPECT_TRUE(pty::test::read_until(c.backend, *id, "END]", out)) << c.name << ": " << out;
        const auto from = out.find("[FD");
        ASSERT_NE(from, std::string::npos) << c.name;
        // Exactly 0, 1 and 2 are listed; any inherited descriptor would add a line. With onlcr off
        // the lines end in a bare newline.
        EXPECT_EQ(out.substr(from), "[FD\n0\n1\n2\nEND]") << c.name;
        EXPECT_TRUE(c.backend.kill(*id));
    }
    ::close(leaked);
}

TEST_F(HostTest, OversizeTerminalsAreRefusedAndTheHostLivesOn) {
    RealPtyHost host(dir / "h.sock");
    ASSERT_TRUE(host.ok());
    RawClient raw(host.endpoint());
    ASSERT_TRUE(raw.ok());
    // Both sizes far over, then only the columns and only the rows over by one, so each limit is
    // tested by itself.
    for (auto [cols, rows] : std::vector<std::pair<std::uint16_t, std::uint16_t>>{
             {65535, 65535}, {pty::limits::kMaxCols + 1, 24}, {80, pty::limits::kMaxRows + 1}}) {
        raw.send(sh_spawn("big", "exec sleep 1000", cols, rows));
        auto r = raw.reply();
        ASSERT_TRUE(std::holds_alternative<response::Err>(r)) << debug_string(r);
        EXPECT_EQ(std::get<response::Err>(r).message,
                  fmt::format("terminal size {}x{} is too large (at most {}x{})", cols, rows, pty::limits::kMaxCols,
                              pty::limits::kMaxRows));
    }
    // The limits are inclusive: a terminal of exactly the largest size starts.
    raw.send(sh_spawn("ok", "exec sleep 1000", pty::limits::kMaxCols, pty::limits::kMaxRows));
    ASSERT_TRUE(std::holds_alternative<response::SpawnOk>(raw.reply()));
    // A resize is held to the limits too, and a refused one leaves the session usable for the
    // next.
    raw.send(request::Resize{"ok", 65535, 65535});
    EXPECT_TRUE(std::holds_alternative<response::Err>(raw.reply()));
    raw.send(request::Resize{"ok", 100, 30});
    EXPECT_TRUE(std::holds_alternative<response::Ok>(raw.reply()));
    raw.send(request::ListSessions{});
    auto list = std::get<response::Sessions>(raw.reply());
    // The refused spawns left no session behind, and the width is that of the accepted resize.
    ASSERT_EQ(list.sessions.size(), 1u);
    EXPECT_EQ(list.sessions[0].cols, 100);
    raw.send(request::Ping{});
    EXPECT_TRUE(std::holds_alternative<response::Pong>(raw.reply()));
}

TEST_F(HostTest, InputForAProgramThatReadsNothingNeverStallsTheConnection) {
    RealPtyHost host(dir / "h.sock");
    ASSERT_TRUE(host.ok());
    RawClient raw(host.endpoint());
    ASSERT_TRUE(raw.ok());
    // The program never reads, so input written to it piles up. Waiting for the "R" makes sure raw
    // mode is on before the write.
    raw.send(sh_spawn("deaf", "stty raw -echo; printf R; exec sleep 1000"));
    ASSERT_TRUE(std::holds_alternative<response::SpawnOk>(raw.reply()));
    raw.wait_total("deaf", 1);
    // The ticks begin only after a newline, which is sent once the megabyte for the other terminal
    // is waiting. Five bytes are "START".
    raw.send(sh_spawn("talker", "stty -echo; printf START; read x; while :; do echo tick; sleep 0.05; done"));
    ASSERT_TRUE(std::holds_alternative<response::SpawnOk>(raw.reply()));
    raw.wait_total("talker", 5);
    raw.send(request::Subscribe{"talker", std::nullopt});
    const Bytes mb(1024 * 1024, 'q');
    raw.send(request::Write{"deaf", mb});
    // Ok means the host has taken the bytes in, not that the program has read them.
    EXPECT_TRUE(std::holds_alternative<response::Ok>(raw.reply()));
    raw.send(request::Ping{});
    EXPECT_TRUE(std::holds_alternative<response::Pong>(raw.reply()));
    raw.send(request::Write{"talker", {'\n'}});
    EXPECT_TRUE(std::holds_alternative<response::Ok>(raw.reply()));
    // The other terminal streams on while the deaf one holds its megabyte.
    auto ticks = [&] {
        std::string all;
        for (auto& p : raw.pushes)
            if (auto* o = std::get_if<response::Output>(&p)) all.append(o->data.begin(), o->data.end());
        return all;
    };
    // Each ping makes reply read up to the pong and collect the output pushed before it. Two ticks
    // in a row show that the stream goes on.
    while (ticks().find("tick\r\ntick") == std::string::npos) {
        raw.send(request::Ping{});
        ASSERT_TRUE(std::holds_alternative<response::Pong>(raw.reply()));
    }
    // Past the cap, a write is refused whole, with the reason.
    std::optional<std::string> refused;
    // Writes a megabyte at a time until one is refused. The loop does not rely on the exact cap,
    // only on its being reached within eight more.
    for (int i = 0; i < 8 && !refused; ++i) {
        raw.send(request::Write{"deaf", mb});
        auto r = raw.reply();
        if (auto* e = std::get_if<response::Err>(&r)) refused = e->message;
    }
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("terminal input full"), std::string::npos) << *refused;
    // Ending the session must work even while its input queue is full.
    raw.send(request::Kill{"deaf"});
    EXPECT_TRUE(std::holds_alternative<response::Ok>(raw.reply()));
    raw.send(request::Ping{});
    EXPECT_TRUE(std::holds_alternative<response::Pong>(raw.reply()));
}

// One write larger than the input queue is taken whole when nothing waits before it; behind
// waiting input it is refused, saying so.
TEST_F(HostTest, AWriteLargerThanTheQueueReachesAProgramThatReads) {
    RealPtyHost host(dir / "h.sock");
    ASSERT_TRUE(host.ok());
    RawClient raw(host.endpoint());
    ASSERT_TRUE(raw.ok());
    const Bytes big(5 * 1024 * 1024, 'q');
    // head reads exactly the 5242880 bytes of the write, so DONE appears only if all of them
    // arrived.
    raw.send(sh_spawn("reader", "stty raw -echo; printf R; head -c 5242880 >/dev/null; printf DONE; exec sleep 1000"));
    ASSERT_TRUE(std::holds_alternative<response::SpawnOk>(raw.reply()));
    raw.wait_total("reader", 1);
    raw.send(request::Write{"reader", big});
    auto taken = raw.reply();
    ASSERT_TRUE(std::holds_alternative<response::Ok>(taken)) << (std::holds_alternative<response::Err>(taken) ? std::get<response::Err>(taken).message : "");
    raw.wait_total("reader", 5);  // "R" and "DONE": every byte was read

    raw.send(sh_spawn("deaf", "stty raw -echo; printf R; exec sleep 1000"));
    ASSERT_TRUE(std::holds_alternative<response::SpawnOk>(raw.reply()));
    raw.wait_total("deaf", 1);
    // This megabyte stays unread, so the large write after it does not find the queue empty.
    raw.send(request::Write{"deaf", Bytes(1024 * 1024, 'x')});
    ASSERT_TRUE(std::holds_alternative<response::Ok>(raw.reply()));
    raw.send(request::Write{"deaf", big});
    auto refused = raw.reply();
    ASSERT_TRUE(std::holds_alternative<response::Err>(refused));
    // The wording differs from the "terminal input full" of a write that would fit once the queue
    // drains: this one is refused for its own size.
    EXPECT_NE(std::get<response::Err>(refused).message.find("terminal input too large: a write of 5242880 bytes"), std::string::npos)
        << std::get<response::Err>(refused).message;
    for (const char* sid : {"reader", "deaf"}) {
        raw.send(request::Kill{sid});
        EXPECT_TRUE(std::holds_alternative<response::Ok>(raw.reply()));
    }
}

TEST_F(HostTest, EndedSessionsGiveTheirMemoryBack) {
    RealPtyHost host(dir / "h.sock");
    ASSERT_TRUE(host.ok());
    RawClient raw(host.endpoint());
    ASSERT_TRUE(raw.ok());
    // Each terminal fills a few megabytes of screen and scroll-back before it is killed.
    auto cycle = [&](int i) {
        std::string sid = fmt::format("c{}", i);
        // Shell built-ins only: the cycles are the point, not the programs a script would start.
        raw.send(sh_spawn(sid, "printf %0400000d 0; printf END; read -r never", 200, 50));
        ASSERT_TRUE(std::holds_alternative<response::SpawnOk>(raw.reply()));
        raw.send(request::Subscribe{sid, std::nullopt});
        raw.wait_total(sid, 400003);
        raw.send(request::Kill{sid});
        ASSERT_TRUE(std::holds_alternative<response::Ok>(raw.reply()));
        // The exit push may come before or after the reply to the kill. Pushes already collected
        // are searched first, then frames are read one at a time until the exit of this session
        // turns up.
        for (bool exited = false; !exited;) {
            for (auto& p : raw.pushes)
                if (auto* e = std::get_if<response::Exited>(&p)) exited = exited || e->session_id == sid;
            raw.pushes.clear();
            if (!exited) raw.pushes.push_back(raw.next());
        }
    };
    // A few cycles come first, so that memory the host takes once and keeps is already part of the
    // starting figure.
    for (int i = 0; i < 5; ++i) cycle(i);
    raw.send(request::Ping{});
    ASSERT_TRUE(std::holds_alternative<response::Pong>(raw.reply()));
    const std::size_t start = host.rss_kib();
    for (int i = 5; i < 200; ++i) cycle(i);
    raw.send(request::Ping{});
    ASSERT_TRUE(std::holds_alternative<response::Pong>(raw.reply()));
    // The 195 further cycles may add less than 24 MiB, about 126 KiB each. Keeping a few megabytes
    // per ended session would go far past that.
    EXPECT_LT(host.rss_kib(), start + 24 * 1024) << "started at " << start << " KiB";
}

TEST(PtyPeerCheck, OnlyTheSameUserIsAllowed) {
    struct Case {
        uid_t peer, own;
        bool allowed;
    };
    // The user ids must be equal; root gets no exception, either as the client or as the owner.
    for (auto c : std::vector<Case>{{1000, 1000, true}, {1001, 1000, false}, {0, 1000, false}, {1000, 0, false}, {0, 0, true}})
        EXPECT_EQ(peer_uid_allowed(c.peer, c.own), c.allowed) << c.peer << " vs " << c.own;
}

TEST_F(HostTest, AnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    ::chmod(dir.path().c_str(), 0755);
    RealPtyHost host(dir / "h.sock");
    ASSERT_TRUE(host.ok());
    ::chmod((dir / "h.sock").c_str(), 0777);  // only the credential check stands in the way now
    // The child reports through its exit code: 3 and 4 mean its setup failed, 1 that the host
    // answered. It leaves by _exit, so the destructors of the copied host and folder objects do
    // not run in it.
    pid_t child = ::fork();
    if (child == 0) {
        // The group goes first, because after setuid the process may no longer change it.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        // The client side refuses a host of another user too, so talk to the socket directly.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, (dir / "h.sock").c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(4);
        // The host may hang up before the hello is written, so a failed write counts as a refusal
        // too.
        if (!write_request(fd, request::Hello{1, "intruder"})) ::_exit(0);
        FdReader reader(fd);
        auto r = read_one_frame(reader, std::chrono::steady_clock::now() + 10s);
        ::_exit(r ? 1 : 0);  // 0: the host hung up without a welcome
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The owner still gets in.
    RawClient raw(host.endpoint());
    // Refusing the other user must not have stopped the host or shut out its owner.
    EXPECT_TRUE(raw.ok());
}

TEST_F(HostTest, ClientRefusesAHostOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
    ::chmod(dir.path().c_str(), 0777);
    auto sock = dir / "other.sock";
    pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        // The kernel reports a listener's credentials as they were when it began to listen, so the
        // child changes user before this call.
        auto fd = listen_endpoint(sock);
        if (!fd) ::_exit(4);
        ::chmod(sock.c_str(), 0777);
        // Takes the client's connection, so the child ends by itself once the client has tried.
        int c = ::accept(*fd, nullptr, nullptr);
        ::_exit(c >= 0 ? 0 : 5);
    }
    // The socket exists from bind on; it is opened up to everyone only once it listens.
    auto listening = [&] {
        std::error_code ec;
        auto st = std::filesystem::status(sock, ec);
        return !ec && (st.permissions() & std::filesystem::perms::others_write) != std::filesystem::perms::none;
    };
    for (int i = 0; i < 400 && !listening(); ++i) std::this_thread::sleep_for(25ms);
    auto r = connect_endpoint(sock);
    ASSERT_FALSE(r);
    // The error names the other user's id, which shows that the refusal came from the credential
    // check and not from a failed connect.
    EXPECT_NE(r.error().find("peer uid 65534"), std::string::npos) << r.error();
    int status = 0;
    ::waitpid(child, &status, 0);
}

TEST(PtyEndpoint, NamesBecomeSocketPathsInThePrivateFolder) {
    testing::TempDir runtime;
    testing::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().c_str());
    auto bare = endpoint_path("tarnlex-pty-host-w1");
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_EQ(*bare, runtime.path() / "tarnlex" / "tarnlex-pty-host-w1");
    struct stat st {};
    ASSERT_EQ(::stat((runtime.path() / "tarnlex").c_str(), &st), 0);
    // The temporary folder was new, so endpoint_path itself made the subfolder, open to its owner
    // only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A Windows pipe prefix is dropped, even when it stands there twice, so all three spellings
    // reach the same socket.
    EXPECT_EQ(*endpoint_path("\\\\.\\pipe\\tarnlex-pty-host-w1"), *bare);
    EXPECT_EQ(*endpoint_path("\\\\.\\pipe\\\\\\.\\pipe\\tarnlex-pty-host-w1"), *bare);
    // An absolute path is used as it stands and is not moved into the private folder.
    EXPECT_EQ(*endpoint_path("/abs/path.sock"), std::filesystem::path("/abs/path.sock"));
    // The explicit length keeps the NUL inside the string; built from the literal alone it would
    // end after "a".
    EXPECT_EQ(endpoint_path(std::string("a\0b", 3)).error(), "endpoint name: contains a NUL character");
    // A relative name with a slash is not a plain file name in the folder, so it is refused.
    EXPECT_FALSE(endpoint_path("a/b"));
    // A Unix socket address on Linux has room for 108 bytes of path, so 200 characters cannot fit.
    EXPECT_FALSE(endpoint_path(std::string(200, 'x')));
}

}  // namespace
}  // namespace tarnlex::pty::rpc
