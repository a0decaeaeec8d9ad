/*
 * Makes child processes fail in different ways and checks what they print to stderr, how they end
 * and what they leave in the log folder. Each test sets TARNLEX_LOG_DIR to its own temporary
 * folder before the child starts, because the child inherits the environment and the parent reads
 * the logs after it has died. The hook is installed inside the child, so the test process keeps
 * its own signal handling.
 */
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/crash_hook.h"
#include "support/temp_dir.h"

using tarnlex::testing::read_file;
using tarnlex::testing::TempDir;

TEST(CrashHookDeathTest, PanicWritesThePanicBlockAndTheStartupLine) {
    TempDir dir;
    setenv("TARNLEX_LOG_DIR", dir.path().c_str(), 1);
    // The statement runs in a child process and the pattern is matched against its stderr.
    // Panicking on a second thread shows that the hook is not tied to the thread that installed
    // it.
    EXPECT_DEATH(
        {
            tarnlex::core::install_crash_hook();
            std::thread([] { tarnlex::core::panic("index out of range"); }).join();
        },
        "\\[tarnlex\\] PANIC: .*crash_hook_test.cpp:[0-9]+:[0-9]+\nindex out of range");
    const std::string panic_log = read_file(dir / "tarnlex-panic.log");
    EXPECT_NE(panic_log.find("] PANIC: "), std::string::npos) << panic_log;
    // The message stands on a line of its own, directly followed by the indented location line.
    EXPECT_NE(panic_log.find("\nindex out of range\n  at "), std::string::npos) << panic_log;
    EXPECT_NE(read_file(dir / "tarnlex-startup.log").find("PANIC: "), std::string::npos);
    unsetenv("TARNLEX_LOG_DIR");
}

TEST(CrashHookDeathTest, FatalSignalAndUncaughtExceptionAreRecorded) {
    TempDir dir;
    setenv("TARNLEX_LOG_DIR", dir.path().c_str(), 1);
    EXPECT_DEATH(
        {
            tarnlex::core::install_crash_hook();
            raise(SIGSEGV);
        },
        "PANIC: <signal>:0:0\nfatal signal SIGSEGV");
    // An exception that leaves a thread's function ends the process through std::terminate, before
    // join can return.
    EXPECT_DEATH(
        {
            tarnlex::core::install_crash_hook();
            std::thread([] { throw std::runtime_error("boom"); }).join();
        },
        "uncaught exception: boom");
    // Both children used the same folder, so the first one's record must still be there after the
    // second has reported.
    EXPECT_NE(read_file(dir / "tarnlex-panic.log").find("fatal signal SIGSEGV"), std::string::npos);
    unsetenv("TARNLEX_LOG_DIR");
}

namespace {
// Volatile, so the compiler cannot assume the limit is ever reached. At 4 KiB a frame, 1 << 30
// calls would need 4 TiB of stack.
volatile int g_depth_limit = 1 << 30;
// Recurses until the stack runs out; the work after the call keeps it from becoming a loop.
int overflow(int depth) {
    // Volatile keeps the array in every frame, so the stack is used up after few calls: about 2000
    // for 8 MiB.
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    if (depth >= g_depth_limit) return frame[0];
    return overflow(depth + 1) + frame[0];
}
}  // namespace

// The failing thread has no stack left for a handler, so a report can only be written if the
// handler runs on a separate stack.
TEST(CrashHookDeathTest, StackOverflowIsRecordedOnTheSignalStack) {
    TempDir dir;
    setenv("TARNLEX_LOG_DIR", dir.path().c_str(), 1);
    EXPECT_DEATH(
        {
            tarnlex::core::install_crash_hook();
            overflow(0);
        },
        "PANIC: <signal>:0:0\nfatal signal SIGSEGV");
    EXPECT_NE(read_file(dir / "tarnlex-panic.log").find("fatal signal SIGSEGV\n  at <signal>:0:0\n"), std::string::npos);
    EXPECT_NE(read_file(dir / "tarnlex-startup.log").find("] PANIC: <signal>:0:0\nfatal signal SIGSEGV"), std::string::npos);
    unsetenv("TARNLEX_LOG_DIR");
}

TEST(CrashHookDeathTest, ASecondFailingThreadDoesNotCutTheFirstReportShort) {
    TempDir dir;
    setenv("TARNLEX_LOG_DIR", dir.path().c_str(), 1);
    // A FIFO as the panic log holds the first report open until this test reads it.
    const auto fifo = dir / "tarnlex-panic.log";
    // Opening a FIFO for writing blocks until a reader opens it, so the first report stalls at
    // that point.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    pid_t pid = fork();
    if (pid == 0) {
        tarnlex::core::install_crash_hook();
        // Detached, because joining a thread stuck in its report would keep the main thread from
        // raising the second failure.
        std::thread([] { tarnlex::core::panic("first failure"); }).detach();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        raise(SIGSEGV);
        // Reached only if the signal did not end the process; the WIFSIGNALED check below would
        // then fail.
        _exit(0);
    }
    // Longer than the child's 300 ms, so both failures are normally under way before the log is
    // opened for reading.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    // Without O_NONBLOCK this open would hang if the child never opened the log.
    int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    std::string block;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The location line marks the end of the awaited text. A read gives 0 while there is no writer
    // and -1 while the pipe is empty; both mean try again until the deadline.
    while (block.find("  at ") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        char buf[512];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) block.append(buf, static_cast<std::size_t>(n));
        else std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    close(fd);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    // Whichever thread got there first (the panic, unless the machine is very slow), its block is whole.
    EXPECT_NE(block.find("] PANIC: "), std::string::npos) << block;
    EXPECT_NE(block.find("\n  at "), std::string::npos) << block;
    unsetenv("TARNLEX_LOG_DIR");
}

TEST(CrashHookDeathTest, DestroyedStatePanicExitsCleanly) {
    TempDir dir;
    setenv("TARNLEX_LOG_DIR", dir.path().c_str(), 1);
    // This exact message ends the process with code 0, though the panic is still printed. The same
    // words in other capitals, below, die as usual, so the match depends on case.
    EXPECT_EXIT(
        {
            tarnlex::core::install_crash_hook();
            tarnlex::core::panic("cannot move state from Destroyed");
        },
        testing::ExitedWithCode(0), "PANIC");
    EXPECT_DEATH(
        {
            tarnlex::core::install_crash_hook();
            tarnlex::core::panic("Cannot Move State From Destroyed");
        },
        "PANIC");
    unsetenv("TARNLEX_LOG_DIR");
}
