/*
 * Runs the built tarnlex-watchdog on small shell scripts that play the application and the PTY
 * host, and checks from outside what it starts, restarts, logs and stops. The scripts signal the
 * watchdog through exit codes and the files named in their environment, and leave files of their
 * own for the test to read. Each run has its own temporary folder, with the watchdog's log in the
 * dump folder inside it. All tests but the last block until the watchdog ends; the last runs it
 * detached so that it can act on it meanwhile.
 */
#include <algorithm>
#include <csignal>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/child_process.h"
#include "core/long_lived_child.h"
#include "helpers.h"
#include "startup/watchdog.h"
#include "support/process_state.h"

namespace fs = std::filesystem;
using namespace tarnlex;
using namespace tarnlex::startup::testing;
using tarnlex::testing::read_file;
using tarnlex::testing::TempDir;

TEST(Watchdog, RestartsAfterExitTwoAndStopsAfterGracefulExit) {
    TempDir dir;
    const auto record = dir / "starts";
    const auto pty_record = dir / "pty";
    // First start: exit 2 (dead web view). Second: graceful exit through the flag.
    write_script(dir / "app",
                 "echo \"$TARNLEX_SUPERVISED|$TARNLEX_PTY_HOST_AUTO|$TARNLEX_PTY_HOST_ENDPOINT_ID|$*|"
                 "$TARNLEX_MAINTHREAD_HEALTH_FILE\" >> '" + record.string() + "'\n"
                 "n=$(wc -l < '" + record.string() + "')\n"
                 "if [ \"$n\" -lt 2 ]; then exit 2; fi\n"
                 "printf graceful-exit > \"$TARNLEX_MAIN_SHUTDOWN_FLAG\"\nexit 0");
    // exec keeps the shell's pid, so the pid written by echo is that of the sleeping process and
    // can be checked at the end.
    write_script(dir / "pty-host", "echo \"$$ $TARNLEX_PTY_HOST_ENDPOINT_ID $*\" > '" + pty_record.string() +
                                       "'\nexec sleep 120");
    auto cmd = core::hidden_command(built_binary("tarnlex-watchdog").string());
    // What follows "--" is meant for the application: its script prints "--instance 3" as its own
    // arguments.
    cmd.args = {"--main", (dir / "app").string(), "--pty-host", (dir / "pty-host").string(), "--dump-dir",
                (dir / "dump").string(), "--", "--instance", "3"};
    auto out = core::run_hidden(cmd, std::chrono::seconds(120));
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->exit_code, 0) << out->stderr_data;

    auto starts = read_file(record);
    std::istringstream in(starts);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // The script appends its line before counting. The first start counts 1 and exits with 2; the
    // second counts 2, writes the flag and exits with 0, which makes two lines.
    ASSERT_EQ(lines.size(), 2u) << starts;
    auto pty = read_file(pty_record);
    std::istringstream pin(pty);
    pid_t pty_pid = -1;
    std::string endpoint_id, flag, value;
    pin >> pty_pid >> endpoint_id >> flag >> value;
    EXPECT_FALSE(endpoint_id.empty());
    EXPECT_EQ(flag, "--endpoint-id");
    EXPECT_EQ(value, endpoint_id);
    // Both starts must show the endpoint id the PTY host was given, so a restarted application
    // still reaches the same host.
    for (const auto& l : lines) EXPECT_TRUE(l.starts_with("1|1|" + endpoint_id + "|--instance 3|" + (dir / "dump").string())) << l;
    // The PTY host ends with the watchdog after a graceful exit.
    EXPECT_TRUE(eventually([&] { return !tarnlex::testing::process_running(pty_pid); }));

    auto log = read_file(startup::log_path(dir / "dump"));
    EXPECT_NE(log.find("[watchdog] 应用非正常退出（exit code: 2），准备重启"), std::string::npos) << log;
    EXPECT_NE(log.find("[watchdog] 应用正常退出（graceful-exit"), std::string::npos) << log;
    // The run's flag and health files go with the watchdog; only its log stays.
    for (const auto& e : fs::directory_iterator(dir / "dump"))
        EXPECT_EQ(e.path().filename(), "tarnlex-watchdog.log") << e.path();
}

// A start that failed in set-up has shown its error box; the flag and a non-zero code end the
// supervision instead of showing the same box again.
TEST(Watchdog, AFailureShownToTheUserIsNotRestarted) {
    TempDir dir;
    write_script(dir / "app", "echo start >> '" + (dir / "starts").string() +
                                  "'\nprintf graceful-exit > \"$TARNLEX_MAIN_SHUTDOWN_FLAG\"\nexit 1");
    write_script(dir / "pty-host", "exec sleep 120");
    auto cmd = core::hidden_command(built_binary("tarnlex-watchdog").string());
    cmd.args = {"--main", (dir / "app").string(), "--pty-host", (dir / "pty-host").string(), "--dump-dir",
                (dir / "dump").string()};
    auto out = core::run_hidden(cmd, std::chrono::seconds(120));
    ASSERT_TRUE(out) << out.error().message;
    // The watchdog itself ends with 0 although the application's code was 1; that code appears in
    // the log line checked below.
    EXPECT_EQ(out->exit_code, 0);
    EXPECT_EQ(read_file(dir / "starts"), "start\n");
    EXPECT_NE(read_file(startup::log_path(dir / "dump")).find("应用正常退出（graceful-exit，exit code: 1）"), std::string::npos);
}

namespace {

// An application that reports its main thread held by one command, stays up until the watchdog
// has logged it (or killed it), and exits gracefully on its second start.
void write_hung_app(const fs::path& dir, std::uint64_t held_ms) {
    const auto record = dir / "starts";
    // The script greps the watchdog's own log, so it can't leave before the hang is logged. While
    // the log doesn't exist yet, grep fails and the loop goes on, for at most 1200 rounds of 0.05
    // s, about a minute.
    const auto log = startup::log_path(dir / "dump");
    // The health line holds the time in seconds, the milliseconds held and the command name. After
    // the log entry appears, the extra half second leaves time for a kill to land before the
    // script writes the graceful flag, which would end the run with one start.
    write_script(dir / "app",
                 "echo start >> '" + record.string() + "'\n"
                 "n=$(wc -l < '" + record.string() + "')\n"
                 "if [ \"$n\" -ge 2 ]; then printf graceful-exit > \"$TARNLEX_MAIN_SHUTDOWN_FLAG\"; exit 0; fi\n"
                 "echo \"$(date +%s) " + std::to_string(held_ms) + " slow_command\" > \"$TARNLEX_MAINTHREAD_HEALTH_FILE\"\n"
                 "i=0; while ! grep -q slow_command '" + log.string() + "' && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n"
                 "sleep 0.5\nprintf graceful-exit > \"$TARNLEX_MAIN_SHUTDOWN_FLAG\"\nexit 0");
    write_script(dir / "pty-host", "exec sleep 120");
}

core::Command watchdog_command(const fs::path& dir) {
    auto cmd = core::hidden_command(built_binary("tarnlex-watchdog").string());
    cmd.args = {"--main", (dir / "app").string(), "--pty-host", (dir / "pty-host").string(), "--dump-dir",
                (dir / "dump").string()};
    return cmd;
}

}  // namespace

TEST(Watchdog, LogsAHeldMainThreadWithTheCommandNameAndKillsOnlyWhenAskedTo) {
    struct Case {
        const char* kill_setting;
        std::uint64_t held_ms;
        std::size_t starts;  // a kill means a restart
    };
    // In the first case the application is left alone and exits by itself, so it starts once. In
    // the second it is killed during its first start, and the second start sees a count of 2 and
    // exits gracefully.
    for (auto c : std::vector<Case>{{nullptr, 45'000, 1}, {"1", 130'000, 2}}) {
        SCOPED_TRACE(c.held_ms);
        TempDir dir;
        write_hung_app(dir.path(), c.held_ms);
        auto cmd = watchdog_command(dir.path());
        // Checks have to come often enough to catch the hang while the script is still waiting for
        // it.
        cmd.env["TARNLEX_WATCHDOG_HEALTH_INTERVAL_MS"] = "50";
        if (c.kill_setting) cmd.env["TARNLEX_WATCHDOG_KILL_HUNG"] = c.kill_setting;
        else cmd.env_remove = {"TARNLEX_WATCHDOG_KILL_HUNG"};
        auto out = core::run_hidden(cmd, std::chrono::seconds(120));
        ASSERT_TRUE(out) << out.error().message;
        EXPECT_EQ(out->exit_code, 0);
        auto log = read_file(startup::log_path(dir / "dump"));
        EXPECT_NE(log.find(fmt::format("[watchdog] 主线程被 slow_command 占用 {} ms", c.held_ms)), std::string::npos) << log;
        // Compares two truths: the kill message must be there when the setting is given and absent
        // when it isn't.
        EXPECT_EQ(log.find("按设置结束应用") != std::string::npos, c.kill_setting != nullptr) << log;
        auto starts = read_file(dir / "starts");
        EXPECT_EQ(static_cast<std::size_t>(std::count(starts.begin(), starts.end(), '\n')), c.starts);
    }
}

TEST(Watchdog, APtyHostThatDiesAtOnceIsNotHandedToTheApplication) {
    TempDir dir;
    // The script has no exit line, so its code is that of printf, 0 when the flag was written.
    write_script(dir / "app", "echo \"auto=$TARNLEX_PTY_HOST_AUTO id=$TARNLEX_PTY_HOST_ENDPOINT_ID\" > '" +
                                  (dir / "env").string() + "'\nprintf graceful-exit > \"$TARNLEX_MAIN_SHUTDOWN_FLAG\"");
    write_script(dir / "pty-host", "exit 1");
    auto cmd = watchdog_command(dir.path());
    // Variables inherited from the environment of the test run would show up in the script's
    // output and hide what the watchdog itself passes on.
    cmd.env_remove = {"TARNLEX_PTY_HOST_AUTO", "TARNLEX_PTY_HOST_ENDPOINT_ID"};
    auto out = core::run_hidden(cmd, std::chrono::seconds(120));
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->exit_code, 0);
    EXPECT_EQ(read_file(dir / "env"), "auto= id=\n");
    EXPECT_NE(read_file(startup::log_path(dir / "dump")).find("PTY host 秒退（exit code: 1）"), std::string::npos);
}

// The watchdog sleeps while the application runs: its exit and a stop signal each end the wait
// at once, not at the next health check (set an hour away here, so a missed wake-up hangs the run
// until the bounded wait below gives up).
TEST(Watchdog, WakesForTheApplicationsExitAndForAStopSignal) {
    struct Case {
        const char* what;
        int signal;  // 0: the application exits by itself
        const char* logged;
    };
    // The numbers in the expected texts are the signal numbers: 15 for SIGTERM, 2 for SIGINT and 1
    // for SIGHUP.
    for (auto c : std::vector<Case>{{"the application exits", 0, "应用正常退出（graceful-exit"},
                                    {"SIGTERM", SIGTERM, "收到信号 15，停止应用"},
                                    {"SIGINT", SIGINT, "收到信号 2，停止应用"},
                                    {"SIGHUP", SIGHUP, "收到信号 1，停止应用"}}) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const auto app_pid = dir / "app-pid";
        const auto go = dir / "go";
        // Up until the test says go, then gone through the graceful exit; a signal comes first.
        write_script(dir / "app", "echo $$ > '" + app_pid.string() + "'\n"
                                  "while [ ! -e '" + go.string() + "' ]; do sleep 0.05; done\n"
                                  "printf graceful-exit > \"$TARNLEX_MAIN_SHUTDOWN_FLAG\"\nexit 0");
        write_script(dir / "pty-host", "exec sleep 120");
        auto cmd = watchdog_command(dir.path());
        cmd.env["TARNLEX_WATCHDOG_HEALTH_INTERVAL_MS"] = "3600000";
        auto watchdog = core::spawn_long_lived(cmd, {.new_session = true, .inherit_stdio = false});
        ASSERT_TRUE(watchdog) << watchdog.error();
        // Waits for content, not mere existence, because the shell creates the file before echo
        // fills it. It also makes sure the application is up before anything is sent.
        ASSERT_TRUE(eventually([&] { return !read_file(app_pid).empty(); }));
        const pid_t app = std::stoi(read_file(app_pid));
        // In the signal cases the go file is never written, so the application can't finish by
        // itself and has to be stopped by the watchdog.
        if (c.signal != 0) ::kill(*watchdog, c.signal);
        else tarnlex::testing::write_file(go, "");
        auto ended = core::wait_for_exit(*watchdog, std::chrono::seconds(60));
        // Comes before the assertion, which leaves the test on failure and would let a stuck
        // watchdog run on.
        if (!ended) core::stop_child(*watchdog, std::chrono::seconds(3));
        ASSERT_TRUE(ended) << "the watchdog slept through it";
        EXPECT_EQ(ended->code, 0);
        // Signal 0 sends nothing and just asks whether the pid exists. An exited but unreaped
        // process would still answer, so this also needs the application to have been reaped.
        EXPECT_NE(::kill(app, 0), 0) << "the application outlived its watchdog";
        EXPECT_NE(read_file(startup::log_path(dir / "dump")).find(c.logged), std::string::npos);
    }
}
