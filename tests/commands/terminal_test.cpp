/*
 * Drives the terminal commands through the dispatcher, mostly against real shells started by the
 * in-process backend. Each test first chooses its backend with use(), which puts it into the
 * dispatcher's shared state where the commands look for it. Terminals are numbered from 0 in the
 * order they are spawned, so the tests write the numbers out. Where exact snapshot bytes matter, a
 * scripted backend supplies them in place of a shell.
 */
#include <gtest/gtest.h>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "commands/groups.h"
#include "ipc/dispatcher.h"
#include "ipc/registrar.h"
#include "ipc/test_transport.h"
#include "pty/in_process_backend.h"
#include "support/temp_dir.h"

namespace tarnlex::commands {
namespace {

using nlohmann::json;
using Kind = ipc::Reply::Kind;

// A backend whose snapshot is scripted; everything else is the in-process backend's.
class SnapshotBackend : public pty::PtyBackend {
public:
    // Does the real work for the calls forwarded below. Operations that are not overridden here
    // keep the behaviour of the PtyBackend base class, which is how a read from an offset comes to
    // be refused.
    pty::InProcessBackend inner;
    // Returned for whatever terminal number is asked, so a test can use number 3 without spawning
    // anything.
    pty::PtySnapshot snap;
    // Stays empty until the first snapshot, then holds the history flag of the latest one.
    std::optional<bool> asked_history;
    Fallible<std::uint32_t> spawn(const pty::SpawnParams& p) override { return inner.spawn(p); }
    Fallible<void> write(std::uint32_t id, const std::string& d) override { return inner.write(id, d); }
    void read_later(std::uint32_t id, pty::ReadDone done) override { inner.read_later(id, std::move(done)); }
    Fallible<void> resize(std::uint32_t id, std::uint16_t c, std::uint16_t r) override { return inner.resize(id, c, r); }
    Fallible<void> kill(std::uint32_t id) override { return inner.kill(id); }
    void exit_status_later(std::uint32_t id, pty::ExitDone done) override {
        inner.exit_status_later(id, std::move(done));
    }
    std::vector<pty::ActiveTerminal> list_active() override { return inner.list_active(); }
    Fallible<pty::PtySnapshot> snapshot(std::uint32_t, bool history) override {
        asked_history = history;
        return snap;
    }
    Fallible<std::shared_ptr<pty::OutputSubscription>> subscribe_output(std::uint32_t id) override {
        return inner.subscribe_output(id);
    }
    Fallible<pty::Duration> idle_for(std::uint32_t id) override { return inner.idle_for(id); }
    Fallible<std::uint32_t> os_pid(std::uint32_t id) override { return inner.os_pid(id); }
};

class TerminalCommands : public ::testing::Test {
protected:
    // Registers the commands while no backend is set yet; the backend has to be in place by the
    // first call.
    void SetUp() override {
        ipc::Registrar reg(dispatcher);
        register_terminal_commands(reg);
    }
    // Keeps a second reference for tests that talk to the backend directly. The copy must come
    // before the move, which leaves b empty.
    void use(std::shared_ptr<pty::PtyBackend> b) {
        backend = b;
        dispatcher.shared().manage(std::move(b));
    }
    ipc::Dispatcher dispatcher;
    // Built from the dispatcher, so it has to be declared after it.
    ipc::TestTransport transport{dispatcher};
    std::shared_ptr<pty::PtyBackend> backend;
};

TEST_F(TerminalCommands, SpawnWriteReadListAndExitThroughTheInProcessBackend) {
    use(std::make_shared<pty::InProcessBackend>());
    auto no_env = transport.call("pty_spawn", json{{"file", "sh"}, {"args", json::array()}, {"cols", 80}, {"rows", 24}});
    EXPECT_EQ(no_env.kind, Kind::rejected);  // env is required

    // Raw mode without echo makes cat the sole source of what comes back, byte for byte. The shell
    // prints R after changing the mode, so a test that has read R knows its input will not be
    // echoed or held back for a line end.
    auto spawned = transport.call("pty_spawn", json{{"file", "sh"},
                                                    {"args", {"-c", "stty raw -echo; printf R; exec cat"}},
                                                    {"cols", 80},
                                                    {"rows", 24},
                                                    {"cwd", nullptr},
                                                    {"env", json::object()},
                                                    {"sessionId", "s-9"}});
    ASSERT_EQ(spawned.kind, Kind::resolved) << spawned.message;
    // The refused spawn above used up no number.
    EXPECT_EQ(spawned.json, "0");
    auto first = transport.call("pty_read", json{{"pid", 0}});
    ASSERT_EQ(first.kind, Kind::resolved_bytes) << first.message;
    EXPECT_EQ(std::string(first.bytes.begin(), first.bytes.end()), "R");
    EXPECT_EQ(transport.call("pty_write", json{{"pid", 0}, {"data", ""}}).json, "null");
    EXPECT_EQ(transport.call("pty_write", json{{"pid", 0}, {"data", "é"}}).kind, Kind::resolved);
    std::string echoed;
    // The character é is two bytes in UTF-8, and they may arrive in separate reads.
    while (echoed.size() < 2) {
        auto r = transport.call("pty_read", json{{"pid", 0}});
        ASSERT_EQ(r.kind, Kind::resolved_bytes) << r.message;
        echoed.append(r.bytes.begin(), r.bytes.end());
    }
    EXPECT_EQ(echoed, "é");
    EXPECT_EQ(transport.call("pty_list_active").json, R"([[0,"s-9"]])");
    // The screen is kept in process too: the snapshot ends after all output so far ("R" and the
    // two bytes of "é"), and a read resumed inside a block gets only the rest of it.
    auto snap = transport.call("pty_snapshot", json{{"pid", 0}});
    ASSERT_EQ(snap.kind, Kind::resolved_bytes) << snap.message;
    ASSERT_GE(snap.bytes.size(), 12u);
    // The header is twelve bytes, low byte first: columns and rows in two bytes each, then the
    // output offset in eight. Here that is 80, 24 and 3.
    EXPECT_EQ(ipc::Bytes(snap.bytes.begin(), snap.bytes.begin() + 12), (ipc::Bytes{80, 0, 24, 0, 3, 0, 0, 0, 0, 0, 0, 0}));
    // The text counts characters where the offset counts bytes: two characters from three bytes.
    EXPECT_EQ(transport.call("pty_screen_text", json{{"pid", 0}}).json, R"("Ré")");
    // Subscribing before the write makes sure the new output is seen, and it leaves pty_read free
    // for the offset check.
    auto sub = backend->subscribe_output(0);
    ASSERT_TRUE(sub);
    EXPECT_EQ(transport.call("pty_write", json{{"pid", 0}, {"data", "abc"}}).kind, Kind::resolved);
    // Waits until all three bytes have come out, possibly in several blocks. Otherwise the read
    // below could run before the c is there.
    for (std::string seen; seen.size() < 3;) {
        auto r = (*sub)->recv(std::chrono::seconds(20));
        ASSERT_EQ(r.status, pty::OutputSubscription::Status::Block);
        seen.append(r.block->begin(), r.block->end());
    }
    // R is at offset 0, é at 1 and 2, and abc at 3 to 5, so reading from 4 skips the a.
    auto rest = transport.call("pty_read", json{{"pid", 0}, {"fromOffset", 4}});
    ASSERT_EQ(rest.kind, Kind::resolved_bytes) << rest.message;
    EXPECT_EQ(std::string(rest.bytes.begin(), rest.bytes.end()), "bc");
    EXPECT_EQ(transport.call("pty_read", json{{"pid", 9}, {"fromOffset", 0}}).message, "Unavailable pid");
    EXPECT_EQ(transport.call("pty_reset_screen", json{{"pid", 0}}).message, "这个终端后端不支持 reset_screen");
    EXPECT_EQ(transport.call("pty_resize", json{{"pid", 0}, {"cols", 100}, {"rows", 30}}).kind, Kind::resolved);
    EXPECT_EQ(transport.call("pty_kill", json{{"pid", 0}}).json, "null");
    // The first kill took the terminal out of the table, so a second one finds nothing and the
    // list is empty.
    EXPECT_EQ(transport.call("pty_kill", json{{"pid", 0}}).message, "Unavailable pid");
    EXPECT_EQ(transport.call("pty_list_active").json, "[]");

    auto failing = transport.call("pty_spawn", json{{"file", "sh"}, {"args", {"-c", "exit 7"}}, {"cols", 80}, {"rows", 24}, {"env", json::object()}});
    ASSERT_EQ(failing.kind, Kind::resolved);
    // The killed terminal's number 0 is not given out again. The new one gets 1, and its exit code
    // comes back as a number.
    EXPECT_EQ(transport.call("pty_exit_status", json{{"pid", 1}}).json, "7");
    EXPECT_EQ(transport.call("pty_restart", json{{"pid", 1}}).message, "Unavailable pid");
}

// A spawn that cannot work is refused before anything starts, saying which part is wrong.
TEST_F(TerminalCommands, SpawnSaysWhetherTheFolderOrTheProgramIsMissing) {
    use(std::make_shared<pty::InProcessBackend>());
    testing::TempDir dir;
    const std::string folder = dir.path().string();
    const std::string file = (dir.path() / "a-file").string();
    // The stream is a temporary that closes at the end of this statement, so the file is there for
    // the cases. It has no execute permission, which the not-executable case needs.
    std::ofstream(file) << "x";
    struct Case {
        std::string program;
        // Null means that no folder was asked for, so no folder check can fail.
        json cwd;
        json env;
        std::string refusal;  // empty: spawned
    };
    // In the fourth case sh exists on the machine, but the PATH given for the new program names a
    // folder without it, so the search goes by the passed environment. A program written with
    // slashes is reported by its path, and a file that exists but cannot run gets its own text.
    const std::vector<Case> cases = {
        {"sh", folder + "/gone", json::object(), "项目文件夹不存在: " + folder + "/gone"},
        {"sh", file, json::object(), "项目文件夹不是文件夹: " + file},
        {"no-such-agent-cli", folder, json::object(), "找不到程序 no-such-agent-cli：没有安装，或不在 PATH 中"},
        {"sh", folder, json{{"PATH", folder}}, "找不到程序 sh：没有安装，或不在 PATH 中"},
        {folder + "/missing/bin", nullptr, json::object(), "找不到程序 " + folder + "/missing/bin：没有安装，或不在 PATH 中"},
        {file, nullptr, json::object(), "程序不可执行: " + file},
        {"sh", folder, json::object(), ""},
        {"sh", nullptr, json::object(), ""},
    };
    for (const auto& c : cases) {
        auto r = transport.call("pty_spawn", json{{"file", c.program}, {"args", {"-c", "exit 0"}}, {"cols", 80}, {"rows", 24}, {"cwd", c.cwd}, {"env", c.env}});
        if (c.refusal.empty()) EXPECT_EQ(r.kind, Kind::resolved) << c.program << ": " << r.message;
        else EXPECT_EQ(r.message, c.refusal) << c.program;
    }
}

TEST_F(TerminalCommands, LongWaitsHoldNoPoolThread) {
    // Far more waits than the blocking pool has threads: they wait as answers, not on threads.
    use(std::make_shared<pty::InProcessBackend>(std::chrono::minutes(5)));
    // The shell blocks until a line arrives and then exits with 3, so the test decides when it
    // ends. The lambda returns a value, so it has to use EXPECT, as ASSERT needs a void function.
    auto spawn = [&] {
        auto r = transport.call("pty_spawn", json{{"file", "sh"}, {"args", {"-c", "stty -echo; read line; exit 3"}},
                                                  {"cols", 80}, {"rows", 24}, {"env", json::object()}});
        EXPECT_EQ(r.kind, Kind::resolved) << r.message;
        return r.json;
    };
    ASSERT_EQ(spawn(), "0");
    ASSERT_EQ(spawn(), "1");
    std::vector<std::future<ipc::Reply>> exits, reads;
    // send returns a future without waiting. The remainder of i spreads the waits evenly, a
    // hundred on each terminal.
    for (int i = 0; i < 200; ++i) exits.push_back(transport.send("pty_exit_status", json{{"pid", i % 2}}));
    for (int i = 0; i < 100; ++i) reads.push_back(transport.send("pty_read", json{{"pid", 1}}));
    // This call needs an answer within ten seconds while 300 others are pending. If those occupied
    // the threads, it would time out.
    auto listed = transport.call("pty_list_active", json::object(), ipc::TestTransport::main_view(), std::chrono::seconds(10));
    EXPECT_EQ(listed.json, "[[0,null],[1,null]]");
    // A zero wait just looks: timeout means the answer is still pending, so none came before its
    // program ended.
    for (auto& f : exits) EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // The programs end by themselves, so a wait that reaches the back end only now still finds
    // its terminal (a kill would have removed it from the table).
    EXPECT_EQ(transport.call("pty_write", json{{"pid", 0}, {"data", "\n"}}).json, "null");
    EXPECT_EQ(transport.call("pty_write", json{{"pid", 1}, {"data", "\n"}}).json, "null");
    // One exit answers every wait on that terminal, not just the first.
    for (auto& f : exits) {
        auto r = f.get();
        EXPECT_EQ(r.kind, Kind::resolved) << r.message;
        EXPECT_EQ(r.json, "3");
    }
    for (auto& f : reads) {
        auto r = f.get();
        if (r.kind == Kind::resolved_bytes) continue;  // what the shell printed before the end
        // A read still pending when the output ends is rejected with this text and not left
        // hanging.
        EXPECT_EQ(r.message, "EOF");
    }
    // A read that comes after the end was reported finds the output ended too.
    EXPECT_EQ(transport.call("pty_read", json{{"pid", 1}}).message, "EOF");
}

TEST_F(TerminalCommands, SnapshotBodyAndScreenText) {
    auto b = std::make_shared<SnapshotBackend>();
    // The offset's bytes all differ, so a wrong byte order would show. The body carries them as 05
    // 04 03 02 01, filled up with three zeros to eight bytes, after 80 as 50 00 and 24 as 18 00.
    b->snap = {80, 24, pty::Bytes{'a', 'b', '\r', '\n', 'c'}, 0x0102030405};
    use(b);
    auto body = transport.call("pty_snapshot", json{{"pid", 3}});
    ASSERT_EQ(body.kind, Kind::resolved_bytes) << body.message;
    EXPECT_EQ(body.bytes, (ipc::Bytes{0x50, 0x00, 0x18, 0x00, 0x05, 0x04, 0x03, 0x02, 0x01, 0, 0, 0, 'a', 'b', '\r', '\n', 'c'}));
    // A back end that keeps no offsets cannot resume a read at one.
    EXPECT_EQ(transport.call("pty_read", json{{"pid", 3}, {"fromOffset", 1}}).message, "这个终端后端不支持 resume");
    // The request did not mention history, and leaving it out means true. An explicit null below
    // means the same.
    EXPECT_EQ(b->asked_history, true);
    transport.call("pty_snapshot", json{{"pid", 3}, {"includeHistory", false}});
    EXPECT_EQ(b->asked_history, false);
    transport.call("pty_snapshot", json{{"pid", 3}, {"includeHistory", nullptr}});
    EXPECT_EQ(b->asked_history, true);
    auto text = transport.call("pty_screen_text", json{{"pid", 3}});
    ASSERT_EQ(text.kind, Kind::resolved) << text.message;
    // The text is the screen's content and not the raw output: carriage return and line feed
    // become one line break, and the empty rows below are dropped.
    EXPECT_EQ(text.json, R"("ab\nc")");
    // The screen text needs what is visible, so it asks the backend for a snapshot without
    // history.
    EXPECT_EQ(b->asked_history, false);
    // A snapshot can report a size of 0 by 0. The text must still come out, although no character
    // fits a screen of that size.
    b->snap = {0, 0, pty::Bytes{'x'}};
    EXPECT_EQ(transport.call("pty_screen_text", json{{"pid", 3}}).json, R"("x")");
}

}  // namespace
}  // namespace tarnlex::commands
