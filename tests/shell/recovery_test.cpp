// The decisions behind recovery and exit, with the clock in the test's hands.
#include <gtest/gtest.h>

#include "shell/build_failure.h"
#include "shell/diagnostics_state.h"
#include "shell/exit_hook.h"
#include "shell/main_window.h"
#include "shell/process_failure.h"
#include "shell/shell.h"
#include "support/temp_dir.h"

using namespace tarnlex;
using namespace tarnlex::shell;

namespace {

// The process-wide record as a fresh process has it, so no test depends on what ran before it.
void reset_diagnostics_state() {
    auto& s = diagnostics_state();
    // Uptime is counted from this moment, so it is set to now, while a zero in the other times
    // means that the event never happened.
    s.created_ms = unix_ms_now();
    s.webview_dead = false;
    s.reload_deadline_ms = 0;
    s.reload_moment_ms = 0;
    s.hb_count = 0;
    s.last_hb_ms = 0;
    s.last_wake_ms = 0;
    s.crash_window_start_s = 0;
    s.last_crash_s = 0;
    s.crashes_in_window = 0;
    s.total_crashes = 0;
}

// Resets the process-wide records every test here may touch.
class ProcessState : public ::testing::Test {
protected:
    void SetUp() override {
        reset_diagnostics_state();
        shell_services().exit_cleanups.clear();
    }
    // Cleanups registered by a test may refer to its local variables, so they are dropped after
    // the test as well as before it.
    void TearDown() override { SetUp(); }
};

TEST(CrashWindow, StormsAndSpacing) {
    struct Case {
        std::string name;
        std::vector<std::uint64_t> times;
        std::vector<bool> storms;
    };
    // The window is fixed at its first crash and does not slide. In the third row 1061 is 61 s
    // after 1000 and starts a new window, so 1070 is only the second crash in it, although 1010,
    // 1061 and 1070 lie within 60 s of each other.
    for (const Case& c : std::vector<Case>{
             {"three in 20 s", {1000, 1010, 1020}, {false, false, true}},
             {"two spaced apart", {1000, 1061}, {false, false}},
             {"61 s opens a new window", {1000, 1010, 1061, 1070}, {false, false, false, false}},
             {"60 s is still the same window", {1000, 1010, 1060}, {false, false, true}},
         }) {
        SCOPED_TRACE(c.name);
        DiagnosticsState s;
        for (std::size_t i = 0; i < c.times.size(); ++i) EXPECT_EQ(count_crash(s, c.times[i]), c.storms[i]) << i;
        // The total runs on when a new window starts; only the count within the window begins
        // again.
        EXPECT_EQ(s.total_crashes, c.times.size());
        EXPECT_EQ(s.last_crash_s, c.times.back());
    }
}

TEST_F(ProcessState, CrashKindsThatNeitherReloadNorExit) {
    tarnlex::testing::TempDir dir;
    tarnlex::testing::ScopedEnv logs("TARNLEX_LOG_DIR", dir.path().c_str());
    EXPECT_EQ(failure_kind(platform::WebProcessFailure::Crashed), FailureKind::RenderProcessExited);
    EXPECT_EQ(failure_kind(platform::WebProcessFailure::ExceededMemory), FailureKind::RenderProcessExited);
    EXPECT_EQ(handle_process_failure(FailureKind::RenderProcessUnresponsive, 5000), FailureAction::LogOnly);
    EXPECT_EQ(handle_process_failure(FailureKind::Other, 5000), FailureAction::LogOnly);
    // Failures that are only logged do not count as crashes, so they cannot add up to a storm.
    EXPECT_EQ(diagnostics_state().total_crashes, 0u);
    auto before = unix_ms_now();
    EXPECT_EQ(handle_process_failure(FailureKind::RenderProcessExited, 5000), FailureAction::Reload);
    // The crash time is passed in, but the deadline comes from the real clock. It is read after
    // before was taken, hence at least 15 s later and not exactly.
    EXPECT_GE(diagnostics_state().reload_deadline_ms, before + 15'000);
    EXPECT_FALSE(diagnostics_state().webview_dead);
}

TEST(WebviewJudgement, DeadOrAlive) {
    // Large enough that subtracting the longest age, 120 000 ms, cannot wrap below zero in the
    // unsigned times.
    const std::uint64_t now = 10'000'000;
    struct Case {
        std::string name;
        std::uint32_t hb_count;
        std::uint64_t hb_age, uptime_ms, wake_age;  // wake_age 0: never woke
        bool dead;
    };
    // The first row meets every condition for a dead page: a heartbeat was once seen, it has been
    // silent too long, the process is old enough and no wake is recent. Each later row takes one
    // of these away, and that alone makes the verdict alive.
    for (const Case& c : std::vector<Case>{
             {"silent 61 s after 3 heartbeats", 3, 61'000, 120'000, 0, true},
             {"same silence within 30 s of a wake", 3, 61'000, 120'000, 10'000, false},
             {"never sent a heartbeat", 0, 0, 120'000, 0, false},
             {"young process", 3, 61'000, 59'000, 0, false},
             {"recent heartbeat", 3, 59'000, 120'000, 0, false},
         }) {
        SCOPED_TRACE(c.name);
        DiagnosticsState s;
        s.created_ms = now - c.uptime_ms;
        s.hb_count = c.hb_count;
        // Without a heartbeat the time stays 0, as in a real process; now minus an age of 0 would
        // claim one at this very moment.
        s.last_hb_ms = c.hb_count ? now - c.hb_age : 0;
        s.last_wake_ms = c.wake_age ? now - c.wake_age : 0;
        EXPECT_EQ(judge_webview(s, now).dead(), c.dead);
    }
    DiagnosticsState s;
    s.created_ms = now;
    // A deadline passed by 1 ms is enough, even for a process that has just started and never sent
    // a heartbeat.
    s.reload_deadline_ms = now - 1;
    EXPECT_TRUE(judge_webview(s, now).reload_timed_out);
    // Zero means that no reload is awaited. It is cleared so that the next verdict rests on the
    // flag alone.
    s.reload_deadline_ms = 0;
    s.webview_dead = true;
    EXPECT_TRUE(judge_webview(s, now).dead());
}

TEST(ExitHook, CloseBehaviourTable) {
    EXPECT_EQ(close_action(std::string("quit"), false), CloseAction::Exit);
    EXPECT_EQ(close_action(std::string("ask"), false), CloseAction::Ask);
    EXPECT_EQ(close_action(std::nullopt, false), CloseAction::Ask);
    EXPECT_EQ(close_action(std::string("tray"), false), CloseAction::Hide);
    // The setting is compared with its case, and a value that is not known hides the window
    // instead of ending the application. Only a missing setting asks.
    EXPECT_EQ(close_action(std::string("Quit"), false), CloseAction::Hide);
    EXPECT_EQ(close_action(std::string("ask"), true), CloseAction::Exit);
}

// A start that failed after the user saw why must not be restarted by a watchdog into the same
// failure: it ends with the flag written and a non-zero code.
TEST_F(ProcessState, FailedStartEndsWithTheGracefulFlagAndCodeOne) {
    tarnlex::testing::TempDir dir;
    tarnlex::testing::ScopedEnv flag("TARNLEX_MAIN_SHUTDOWN_FLAG", (dir / "flag").c_str());
    // The test does not create this folder, yet both logs must be found in it.
    tarnlex::testing::ScopedEnv logs("TARNLEX_LOG_DIR", (dir / "logs").c_str());
    EXPECT_EQ(end_failed_start("数据库打不开"), 1);
    EXPECT_EQ(tarnlex::testing::read_file(dir / "flag"), "graceful-exit");
    // The line begins with a prefix that varies, so only its end is searched for. The line break
    // in the search shows that nothing follows the message.
    EXPECT_NE(tarnlex::testing::read_file(dir / "logs/tarnlex-panic.log").find("] RUN ERROR: 数据库打不开\n"), std::string::npos);
    EXPECT_NE(tarnlex::testing::read_file(dir / "logs/tarnlex-startup.log").find("应用启动失败: 数据库打不开"), std::string::npos);
}

TEST_F(ProcessState, ExitHookWritesTheGracefulFlagAndRunsCleanups) {
    tarnlex::testing::TempDir dir;
    tarnlex::testing::ScopedEnv flag("TARNLEX_MAIN_SHUTDOWN_FLAG", (dir / "flag").c_str());
    int cleanups = 0;
    shell_services().exit_cleanups.push_back([&] { ++cleanups; });
    EXPECT_EQ(on_run_event(RunEvent::ExitRequested), ExitAction::WriteFlag);
    EXPECT_EQ(tarnlex::testing::read_file(dir / "flag"), "graceful-exit");
    EXPECT_EQ(on_run_event(RunEvent::Exit), ExitAction::Nothing);
    EXPECT_EQ(cleanups, 2);   // children started between the two events are caught too
    // The cleanup refers to the local counter, so it is removed while that still exists.
    shell_services().exit_cleanups.clear();
}

TEST(MainWindowState, ParseAndVersion) {
    auto s = parse_main_window_state(
        R"({"v":3,"width":1200,"height":800,"offset_x":100,"offset_y":100,)"
        R"("monitor":{"name":"DP-1","x":1920,"y":0,"width":3840,"height":2160,"scale":1.5},"maximized":false})");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->monitor->name, "DP-1");
    // Writing the state and parsing it again must keep the values, since the next start reads what
    // this one saved.
    EXPECT_EQ(parse_main_window_state(main_window_state_json(*s))->offset_x, 100);
    // An older version is parsed and keeps its number, so the decision what to do with it lies
    // with the caller.
    EXPECT_EQ(parse_main_window_state(R"({"v":2,"width":1,"height":1})")->v, 2u);
    // Valid JSON that is not an object and text that is not JSON both give an empty result, not an
    // exception.
    EXPECT_FALSE(parse_main_window_state("[1,2]"));
    EXPECT_FALSE(parse_main_window_state("{oops"));
}

TEST(MainWindowState, MonitorChoiceAndFit) {
    // Only the first monitor reports a work area, 40 pixels lower than its full height; the second
    // has none.
    std::vector<platform::MonitorInfo> ms{
        {"HDMI-1", {0, 0, 1920, 1080}, platform::Rect{0, 0, 1920, 1040}, 1.0, true},
        {"DP-1", {1920, 0, 3840, 2160}, std::nullopt, 1.5, false},
    };
    MonitorRef dp{"DP-1", 1920, 0, 3840, 2160, 1.5};
    auto by_both = choose_monitor(ms, dp);
    EXPECT_EQ(by_both->index, 1u);
    EXPECT_TRUE(by_both->on_its_monitor);
    // The saved position 0,0 is now that of HDMI-1, but the name counts for more than the place.
    MonitorRef moved{"DP-1", 0, 0, 1, 1, 1.5};
    EXPECT_EQ(choose_monitor(ms, moved)->index, 1u);   // by name
    MonitorRef renamed{"", 1920, 0, 3840, 2160, 1.5};
    EXPECT_EQ(choose_monitor(ms, renamed)->index, 1u);  // by place
    MonitorRef gone{"VGA", 5000, 0, 800, 600, 1.0};
    auto fallback = choose_monitor(ms, gone);
    EXPECT_EQ(fallback->index, 0u);                     // the primary
    EXPECT_FALSE(fallback->on_its_monitor);
    EXPECT_FALSE(choose_monitor({}, dp));

    // 1200 logical on a 150 % monitor is 1800 physical; a position past the right edge comes back.
    auto r = fit_rect({1920, 0, 3840, 2160}, 1800, 1200, std::pair{1920 + 3000, 100});
    EXPECT_EQ(r.width, 1800);
    EXPECT_EQ(r.x, 1920 + 3840 - 1800);
    EXPECT_EQ(r.y, 100);
    // Without a position the window is centred after its size has been clamped: the width 2500
    // becomes 1920 and leaves x at 0, and y is (1040 - 800) / 2 = 120.
    auto centred = fit_rect({0, 0, 1920, 1040}, 2500, 800, std::nullopt);
    EXPECT_EQ(centred.width, 1920);   // clamped to the area
    EXPECT_EQ(centred.x, 0);
    EXPECT_EQ(centred.y, 120);
}

}  // namespace
