/*
 * These tests check whether a starting process hands over to a watchdog and exits, or carries on
 * and runs the application itself. Each builds its own temporary directory; for the hand-over
 * tests it holds the watchdog and PTY host, as scripts or real binaries, beside the executable's
 * path. Some call the entry functions in this process under ScopedEnv, others launch the built
 * executable with a prepared environment. Results are read from verdicts, exit codes, marker files
 * and logs, with polling where a watchdog keeps running on its own.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "core/child_env.h"
#include "core/child_process.h"
#include "core/long_lived_child.h"
#include "helpers.h"
#include "startup/startup.h"

namespace fs = std::filesystem;
using namespace tarnlex;
using namespace tarnlex::startup;
using namespace tarnlex::startup::testing;
using tarnlex::testing::read_file;
using tarnlex::testing::ScopedEnv;
using tarnlex::testing::TempDir;

namespace {

// One row of the hand-over table. The first fields decide what is set up around the executable,
// the rest what must come of it.
struct EntryCase {
    std::string name;
    std::optional<std::string> watchdog_body;  // none: no watchdog beside the executable
    bool pty_host = true;
    // An empty string is not the same as nullptr here: it sets the variable to an empty value, and
    // that alone already prevents the hand-over.
    const char* no_watchdog = nullptr;         // value of TARNLEX_NO_WATCHDOG, nullptr = unset
    EntryVerdict expected;
    // Separate from the verdict, because a watchdog that starts and exits at once still ends in
    // RunHere.
    bool watchdog_started;
    std::string log_line;                      // expected in the start-up log ("" = no line)
};

}  // namespace

TEST(ProcessEntry, HandOverTable) {
    // In the row with the empty variable the script would sleep for 5 s, long enough to pass as
    // alive, so RunHere there can only come from the variable. The last two rows differ in whether
    // the script is still running when it is checked.
    const std::vector<EntryCase> cases = {
        {"no watchdog beside the executable", std::nullopt, true, nullptr, EntryVerdict::RunHere, false, ""},
        {"pty host missing", "exit 0", false, nullptr, EntryVerdict::RunHere, false, ""},
        {"TARNLEX_NO_WATCHDOG empty", "sleep 5", true, "", EntryVerdict::RunHere, false, ""},
        {"watchdog exits within 300 ms", "exit 1", true, nullptr, EntryVerdict::RunHere, true,
         "[watchdog] 秒退（exit code: 1），判定不兼容 → 本进程不交接、自己启动"},
        {"watchdog alive", "sleep 3", true, nullptr, EntryVerdict::HandedOver, true,
         "[watchdog] 存活确认通过 → 交接，本进程退出"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ScopedEnv log_dir("TARNLEX_LOG_DIR", (dir / "logs").c_str());
        // Clears a value inherited from the surroundings, which would select the supervised branch
        // and bypass the decision under test.
        ScopedEnv supervised("TARNLEX_SUPERVISED", nullptr);
        ScopedEnv no_watchdog("TARNLEX_NO_WATCHDOG", c.no_watchdog);
        const auto marker = dir / "watchdog-args";
        // The script records its working directory on the first line and its arguments on the
        // second, and only then runs the body that decides how long it lives.
        if (c.watchdog_body)
            write_script(dir / "tarnlex-watchdog", "pwd > '" + marker.string() + "'; echo \"$@\" >> '" +
                                                       marker.string() + "'; " + *c.watchdog_body);
        if (c.pty_host) write_script(dir / "tarnlex-pty-host", "exit 0");
        fs::create_directories(dir / "home");

        // No file is created at dir/tarnlex: the path serves to find the two programs beside it
        // and is passed on as --main.
        EntryContext ctx{dir / "tarnlex", {"--instance", "4"}, dir / "home"};
        EXPECT_EQ(hand_over_or_not(ctx), c.expected);
        if (c.watchdog_started) {
            // The first and last newline differ only once both lines are written. With just the
            // directory line they are the same position, so the poll goes on and a half-written
            // marker is not compared.
            ASSERT_TRUE(eventually([&] { return fs::exists(marker) && read_file(marker).find('\n') != read_file(marker).rfind('\n'); }));
            auto text = read_file(marker);
            // The watchdog must run in the given home directory and receive the original arguments
            // unchanged after the "--" separator.
            EXPECT_EQ(text, (dir / "home").string() + "\n--main " + (dir / "tarnlex").string() + " --pty-host " +
                                (dir / "tarnlex-pty-host").string() + " --dump-dir " + (dir / "logs").string() +
                                " -- --instance 4\n");
        } else {
            // An absence cannot be polled for, so this gives a wrongly started watchdog a moment
            // to leave its marker.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_FALSE(fs::exists(marker));
        }
        auto log = read_file(dir / "logs" / "tarnlex-startup.log");
        if (c.log_line.empty()) EXPECT_EQ(log.find("[watchdog]"), std::string::npos) << log;
        else EXPECT_NE(log.find(c.log_line), std::string::npos) << log;
        // Reap the fake watchdog so no zombie outlives the case.
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
}

TEST(ProcessEntry, RealExecutableExitsZeroAfterHandOverAndRunsItselfOtherwise) {
    TempDir dir;
    fs::copy_file(built_binary("tarnlex"), dir / "tarnlex");
    write_script(dir / "tarnlex-pty-host", "exit 0");
    // The script gives up its inherited stdout and stderr before sleeping, so it cannot hold open
    // an output pipe that the run below captures.
    write_script(dir / "tarnlex-watchdog", "exec >/dev/null 2>&1; echo started > '" + (dir / "wd").string() + "'; sleep 3");
    auto cmd = core::hidden_command((dir / "tarnlex").string());
    // HOME and the data directory lie in the temporary directory, which keeps the real application
    // away from the user's own data.
    cmd.env = {{"TARNLEX_LOG_DIR", (dir / "logs").string()}, {"HOME", (dir / "home").string()},
               {"XDG_DATA_HOME", (dir / "data").string()}, {"PATH", "/usr/bin:/bin"}};
    // Either variable, if inherited from the test's surroundings, would prevent the hand-over.
    cmd.env_remove = {"TARNLEX_NO_WATCHDOG", "TARNLEX_SUPERVISED"};

    auto handed = core::run_hidden(cmd, std::chrono::seconds(60));
    ASSERT_TRUE(handed) << handed.error().message;
    EXPECT_EQ(handed->exit_code, 0) << handed->stderr_data;
    EXPECT_EQ(handed->stderr_data.find("not built"), std::string::npos);
    EXPECT_TRUE(eventually([&] { return fs::exists(dir / "wd"); }));

    // The supervised branch never hands over: it runs the application (here without a display).
    cmd.env["TARNLEX_SUPERVISED"] = "1";
    // TARNLEX_SUPERVISED leaves the list because it is now set on purpose. The display variables
    // join it, so the application stops with exit code 1 and a message instead of opening a
    // window; a hand-over would have given 0.
    cmd.env_remove = {"TARNLEX_NO_WATCHDOG", "DISPLAY", "WAYLAND_DISPLAY"};
    auto ran = core::run_hidden(cmd, std::chrono::seconds(60));
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(ran->exit_code, 1);
    EXPECT_NE(ran->stderr_data.find("没有图形显示"), std::string::npos) << ran->stderr_data;
}

TEST(ProcessEntry, SupervisedRunKeepsTheWatchdogVariablesAwayFromChildren) {
    TempDir dir;
    ScopedEnv log_dir("TARNLEX_LOG_DIR", (dir / "logs").c_str());
    ScopedEnv supervised("TARNLEX_SUPERVISED", "1");
    ScopedEnv flag("TARNLEX_MAIN_SHUTDOWN_FLAG", (dir / "flag").c_str());
    // argv needs writable characters, so the name is an array and not a literal, and the list ends
    // with a null pointer after its one entry.
    char arg0[] = "tarnlex";
    char* argv[] = {arg0, nullptr};
    bool ran = false;
    // The lambda stands in for the application. Its result of 7 must come back unchanged from
    // process_entry, and ran shows that it was called at all.
    int rc = process_entry(1, argv, [&](int, char**) {
        ran = true;
        // This process still sees them; its children do not.
        EXPECT_TRUE(std::getenv("TARNLEX_SUPERVISED"));
        // child_env_var gives the environment as children will receive it, which here must differ
        // from what getenv reports in this process.
        EXPECT_FALSE(core::child_env_var("TARNLEX_SUPERVISED"));
        EXPECT_FALSE(core::child_env_var("TARNLEX_MAIN_SHUTDOWN_FLAG"));
        return 7;
    });
    EXPECT_TRUE(ran);
    EXPECT_EQ(rc, 7);
}

TEST(ProcessEntry, RealHandOverChainRunsTheSupervisedApplicationUnderTheRealWatchdog) {
    TempDir dir;
    fs::copy_file(built_binary("tarnlex"), dir / "tarnlex");
    fs::copy_file(built_binary("tarnlex-watchdog"), dir / "tarnlex-watchdog");
    write_script(dir / "tarnlex-pty-host", "exec sleep 120");
    auto cmd = core::hidden_command((dir / "tarnlex").string());
    cmd.env = {{"TARNLEX_LOG_DIR", (dir / "logs").string()}, {"HOME", (dir / "home").string()},
               {"XDG_DATA_HOME", (dir / "data").string()}, {"PATH", "/usr/bin:/bin"}};
    cmd.env_remove = {"TARNLEX_NO_WATCHDOG", "TARNLEX_SUPERVISED", "TARNLEX_PTY_HOST_AUTO", "DISPLAY",
                      "WAYLAND_DISPLAY"};
    cmd.args = {"--instance", "6"};
    auto out = core::run_hidden(cmd, std::chrono::seconds(60));
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->exit_code, 0) << out->stderr_data;

    // The watchdog starts this executable again, supervised, with the same arguments; with no
    // display the application ends gracefully, and the watchdog then stops.
    const auto wd_log = dir / "logs" / "tarnlex-watchdog.log";
    // The first process has already exited by now, so the watchdog's closing log line is the only
    // sign that the chain has finished. Reading the start-up log after it ensures that the
    // supervised run has written its part.
    ASSERT_TRUE(eventually([&] { return read_file(wd_log).find("watchdog 结束") != std::string::npos; },
                           std::chrono::seconds(60)))
        << read_file(wd_log);
    EXPECT_NE(read_file(wd_log).find("PTY host 已启动"), std::string::npos);
    auto startup_log = read_file(dir / "logs" / "tarnlex-startup.log");
    // Without a display the supervised run stops before the set-up, gracefully.
    EXPECT_NE(startup_log.find("没有图形显示"), std::string::npos) << startup_log;
    // The first process's verdict lands before or after the child's log rotation.
    auto both = read_file(dir / "logs" / "tarnlex-startup.prev.log") + startup_log;
    EXPECT_NE(both.find("[watchdog] 存活确认通过 → 交接，本进程退出"), std::string::npos);
}
