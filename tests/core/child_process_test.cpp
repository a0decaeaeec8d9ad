#include <algorithm>
#include <csignal>
#include <fstream>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>

#include "core/child_env.h"
#include "core/child_process.h"
#include "support/eventually.h"
#include "support/process_state.h"
#include "support/temp_dir.h"

using tarnlex::core::Command;
using tarnlex::core::RunFailure;
using tarnlex::core::remove_child_env_var;
using tarnlex::core::run_hidden;
using tarnlex::core::run_hidden_with_timeout;
using tarnlex::core::set_child_env_var;
using namespace std::chrono_literals;

namespace {
Command sh(const std::string& script) {
    Command c;
    c.program = "/bin/sh";
    c.args = {"-c", script};
    return c;
}
}  // namespace

TEST(ChildRunner, DrainsMoreThanAMebibyteOnBothPipes) {
    auto out = run_hidden(sh("head -c 1500000 /dev/zero; head -c 1300000 /dev/zero >&2; exit 3"), 20s);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->stdout_data.size(), 1500000u);
    EXPECT_EQ(out->stderr_data.size(), 1300000u);
    EXPECT_EQ(out->exit_code, 3);
}

TEST(ChildRunner, TimeoutReturnsAtDeadlineAndKillsTheWholeGroup) {
    tarnlex::testing::TempDir dir;
    auto pids = dir / "pids";
    auto start = std::chrono::steady_clock::now();
    auto out = run_hidden(sh("sleep 30 & echo $! > " + pids.string() + "; echo $$ >> " + pids.string() + "; wait"), 500ms);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, RunFailure::TimedOut);
    EXPECT_EQ(out.error().message, "操作超时（超过 1 秒仍未完成，可能是网络异常或镜像不可达）");
    EXPECT_LT(took, 3s);
    std::istringstream in(tarnlex::testing::read_file(pids));
    pid_t grandchild = 0, child = 0;
    in >> grandchild >> child;
    ASSERT_GT(grandchild, 0);
    // The direct child was reaped by the runner: no zombie is left to wait for.
    EXPECT_EQ(waitpid(child, nullptr, WNOHANG), -1);
    EXPECT_TRUE(tarnlex::testing::eventually([&] { return !tarnlex::testing::process_running(grandchild); }));
}

// A stop grace lets a script clean up (release a lock) on SIGTERM before the kill; without one,
// and for a script that ignores SIGTERM, the kill still ends it within the grace.
TEST(ChildRunner, AStopGraceLetsTheScriptCleanUpBeforeTheKill) {
    tarnlex::testing::TempDir dir;
    struct Case {
        const char* name;
        const char* trap;
        std::chrono::milliseconds grace;
        bool cleaned;
    };
    const Case cases[] = {{"grace", "echo released > ", 5s, true},
                          {"no grace", "echo released > ", 0ms, false},
                          {"TERM ignored", "", 300ms, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto lock = dir / (std::string(c.name) + ".lock");
        const std::string trap = *c.trap ? std::string("trap '") + c.trap + lock.string() + "; exit 1' TERM" : "trap '' TERM";
        Command cmd = sh(trap + "; sleep 30 & wait; sleep 30 & wait");
        cmd.stop_grace = c.grace;
        auto start = std::chrono::steady_clock::now();
        auto out = run_hidden(cmd, 300ms);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().kind, RunFailure::TimedOut);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms + c.grace + 2s);
        EXPECT_EQ(std::filesystem::exists(lock), c.cleaned);
    }
}

TEST(ChildRunner, ChildGoneButItsPipeHeldTimesOutAndKillsTheHolder) {
    tarnlex::testing::TempDir dir;
    auto pids = dir / "pids";
    // The shell exits at once; its background sleep keeps both pipes open.
    auto start = std::chrono::steady_clock::now();
    auto out = run_hidden(sh("sleep 30 & echo $! > " + pids.string() + "; echo $$ >> " + pids.string()), 500ms);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, RunFailure::TimedOut);
    EXPECT_LT(took, 3s);
    std::istringstream in(tarnlex::testing::read_file(pids));
    pid_t holder = 0, child = 0;
    in >> holder >> child;
    ASSERT_GT(holder, 0);
    ASSERT_GT(child, 0);
    EXPECT_EQ(waitpid(child, nullptr, WNOHANG), -1);  // reaped, not left a zombie
    EXPECT_TRUE(tarnlex::testing::eventually([&] { return !tarnlex::testing::process_running(holder); }));
}

TEST(ChildRunner, EndsWhenTheChildIsReapedElsewhere) {
    // With SIGCHLD ignored the kernel reaps children itself; the run must still end at exit.
    auto old = std::signal(SIGCHLD, SIG_IGN);
    auto start = std::chrono::steady_clock::now();
    auto out = run_hidden(sh("echo hi"), 30s);
    auto took = std::chrono::steady_clock::now() - start;
    std::signal(SIGCHLD, old);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->stdout_data, "hi\n");
    EXPECT_LT(took, 15s);
}

TEST(ChildRunner, ChildrenGetOnlyTheStandardStreams) {
    int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC, as careless code might open it
    ASSERT_GE(leaked, 3);
    auto out = run_hidden(sh("[ -e /proc/$$/fd/" + std::to_string(leaked) + " ] && echo inherited || echo closed"), 10s);
    ::close(leaked);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->stdout_data, "closed\n");
}

TEST(ChildRunner, ExtraDescriptorsArriveOnThreeAndFourAndNothingElse) {
    // A pipe a program expects on fds 3 and 4, whatever numbers our ends have, swapped included.
    int down[2], up[2];
    ASSERT_EQ(::pipe2(down, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(up, O_CLOEXEC), 0);
    int leaked = ::open("/dev/null", O_RDONLY);
    auto pid = tarnlex::core::spawn_child(sh("read line <&3; echo \"got $line\" >&4; ls /proc/self/fd | sort -n | tr '\\n' ' ' >&4"),
                                          {tarnlex::core::kStdioDevNull, tarnlex::core::kStdioDevNull, tarnlex::core::kStdioDevNull,
                                           {down[0], up[1]}},
                                          true);
    ::close(leaked);
    ::close(down[0]);
    ::close(up[1]);
    ASSERT_TRUE(pid) << pid.error();
    ASSERT_EQ(::write(down[1], "ping\n", 5), 5);
    ::close(down[1]);
    std::string got;
    char buf[256];
    for (ssize_t n; (n = ::read(up[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(up[0]);
    int status = 0;
    ::waitpid(*pid, &status, 0);
    // fds 0-4, and 5: the one ls opens to list them.
    EXPECT_EQ(got, "got ping\n0 1 2 3 4 5 ") << got;
}

TEST(ChildRunner, SecondsFormAndSpawnFailure) {
    auto slow = run_hidden_with_timeout(sh("sleep 5"), 1);
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error(), "操作超时（超过 1 秒仍未完成，可能是网络异常或镜像不可达）");
    Command missing;
    missing.program = "definitely-not-a-program-xyz";
    auto failed = run_hidden_with_timeout(missing, 5);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("启动子进程失败: ")) << failed.error();
    auto huge = run_hidden_with_timeout(sh("echo ok"), UINT64_MAX);
    ASSERT_TRUE(huge);
    EXPECT_EQ(huge->stdout_data, "ok\n");
}

TEST(ChildRunner, StdinEnvironmentOverridesAndNoControllingTerminal) {
    set_child_env_var("TARNLEX_TEST_OVERRIDE", "from-override");
    setenv("TARNLEX_TEST_REMOVED", "still here", 1);
    remove_child_env_var("TARNLEX_TEST_REMOVED");
    Command c = sh("cat; printf '|%s|%s|' \"$TARNLEX_TEST_OVERRIDE\" \"${TARNLEX_TEST_REMOVED-unset}\"; tty -s && echo tty || echo notty");
    c.stdin_data = "piped input";
    auto out = run_hidden(c, 10s);
    remove_child_env_var("TARNLEX_TEST_OVERRIDE");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_data, "piped input|from-override|unset|notty\n");
    // The process's own environment is untouched.
    EXPECT_EQ(getenv("TARNLEX_TEST_OVERRIDE"), nullptr);
}

// Progress must reach the caller while the child runs: the child waits for the caller's answer
// to its first lines, which only a live callback can give.
TEST(ChildRunner, LinesOfBothStreamsArriveWhileTheChildRuns) {
    tarnlex::testing::TempDir dir;
    auto go = dir / "go";
    auto cmd = sh("echo one; echo 'err line\r' >&2; while [ ! -e '" + go.string() + "' ]; do :; done; printf 'two\\nlast'");
    std::vector<std::string> lines;
    cmd.on_line = [&](std::string_view line) {
        lines.emplace_back(line);
        if (lines.size() == 2) std::ofstream(go).put('x');
    };
    auto out = run_hidden(cmd, 20s);
    ASSERT_TRUE(out) << out.error().message;
    std::sort(lines.begin(), lines.begin() + 2);  // the two streams' first lines may come in either order
    EXPECT_EQ(lines, (std::vector<std::string>{"err line", "one", "two", "last"}));
    EXPECT_EQ(out->stdout_data, "one\ntwo\nlast");
}
