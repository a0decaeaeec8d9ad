/*
 * Checks the watchers that turn samples of memory, web view version, page heartbeats and window
 * visibility into events, log lines or a process exit. Time is passed in as a value or comes from
 * a counting clock, so thresholds and intervals are tested without waiting for them. Events travel
 * through a sink into a Recorder, whose list the tests compare. The heartbeat tests separate the
 * tick, which computes an outcome, from the step that applies it and can end the process.
 */
#include <gtest/gtest.h>

#include "ipc/inflight.h"
#include "startup/monitors.h"
#include "startup/periodic_jobs.h"
#include "support/package_query_stub.h"
#include "support/temp_dir.h"

namespace tarnlex::startup {
namespace {

using namespace std::chrono_literals;
constexpr std::uint64_t kMb = 1048576;

// sink() captures this, so a Recorder must stay in place and outlive the monitor that holds its
// sink.
struct Recorder {
    std::vector<std::pair<std::string, nlohmann::json>> events;
    EventSink sink() {
        return [this](std::string_view e, nlohmann::json p) { events.emplace_back(std::string(e), std::move(p)); };
    }
    // Gives the payload's "level" where there is one and the event name otherwise, so pressure
    // events read as "critical" or "severe". An empty filter takes every event.
    std::vector<std::string> names(std::string_view only = "") const {
        std::vector<std::string> out;
        for (const auto& [name, payload] : events)
            if (only.empty() || name == only) out.push_back(payload.value("level", name));
        return out;
    }
};

// A machine with 16 GiB of commit of which `free_mb` is available.
std::optional<memory_reclaim::MemoryStatus> with_free(std::uint64_t free_mb) {
    // Commit and physical memory get the same figures, so these tests do not tell which of the two
    // a threshold looks at.
    memory_reclaim::MemoryStatus s;
    s.commit_limit = s.total_physical = 16384 * kMb;
    s.available_commit = s.available_physical = free_mb * kMb;
    return s;
}

TEST(MemoryMonitor, PressureEventsAtMostOncePerLevelInFiveMinutes) {
    Recorder rec;
    MemoryMonitor monitor(rec.sink());
    const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
    // The limit runs per level from the last event sent. Critical goes out at 0s and is held back
    // at 5s; severe has its own limit, so it goes out at 10s and is held back at 15s. 8000 MB is
    // no pressure. At 301s critical is due again, but at 306s severe is only 296 s old and stays
    // silent.
    struct Step {
        std::chrono::seconds at;
        std::uint64_t free_mb;
    } steps[] = {{0s, 500}, {5s, 500}, {10s, 1400}, {15s, 1400}, {200s, 8000}, {301s, 500}, {306s, 1400}};
    for (const auto& s : steps) monitor.sample(with_free(s.free_mb), t0 + s.at);
    EXPECT_EQ(rec.names("memory-pressure"), (std::vector<std::string>{"critical", "severe", "critical"}));
    // Status events are not limited: seven samples give seven, which with the three pressure
    // events make the ten counted below.
    EXPECT_EQ(rec.names("memory-status").size(), 7u);
    EXPECT_EQ(rec.events[0].second["available_commit_mb"], 500);
    EXPECT_EQ(rec.events[0].second["total_commit_mb"], 16384);
    monitor.sample(std::nullopt, t0 + 400s);
    EXPECT_EQ(rec.events.size(), 10u) << "an unreadable sample skips the cycle";
}

TEST(MemoryMonitor, LowMemoryModeHasHysteresis) {
    Recorder rec;
    MemoryMonitor monitor(rec.sink());
    auto t = std::chrono::steady_clock::time_point{};
    // Each call moves the time on by 5 s and feeds one sample, so the order of the calls is part
    // of the test.
    auto at_ratio = [&](double r) {
        monitor.sample(with_free(static_cast<std::uint64_t>(16384 * r)), t += 5s);
        return monitor.low_memory_mode();
    };
    // The mode has different limits for entering and leaving. While it is off, 0.35 does not turn
    // it on, but 0.29 does; while it is on, 0.35 and even exactly 0.5 keep it, and 0.51 ends it.
    for (double r : {0.35, 0.45, 0.35, 0.45, 0.4}) EXPECT_FALSE(at_ratio(r)) << r;
    EXPECT_TRUE(at_ratio(0.29));
    for (double r : {0.35, 0.45, 0.5, 0.35}) EXPECT_TRUE(at_ratio(r)) << r;
    EXPECT_FALSE(at_ratio(0.51));
}

TEST(RuntimeWatcher, AnUpdateIsReportedOnce) {
    tarnlex::testing::TempDir dir;
    tarnlex::testing::PackageQueryStub packages;
    packages.set_deb("libwebkit2gtk-4.1-0", "installed", "2.48.1-1");
    platform::set_runtime_sources({packages.dpkg_query(), packages.rpm(), {dir / "none"}});
    // The baseline is taken from the stubbed sources, so it must come after they are set and
    // before the version changes.
    platform::record_webview_baseline();
    Recorder rec;
    RuntimeWatcher watcher(rec.sink());
    EXPECT_FALSE(watcher.check(platform::webview_runtime_state()));
    packages.set_deb("libwebkit2gtk-4.1-0", "installed", "2.48.3-1");
    EXPECT_TRUE(watcher.check(platform::webview_runtime_state()));
    // The same new version a second time gives no further event, although it still differs from
    // the baseline.
    EXPECT_FALSE(watcher.check(platform::webview_runtime_state()));
    ASSERT_EQ(rec.events.size(), 1u);
    // The event name says webview2 although the package watched here is WebKitGTK; listeners match
    // on this exact text.
    EXPECT_EQ(rec.events[0].first, "webview2-runtime-changed");
    EXPECT_EQ(rec.events[0].second["baseline_version"], "2.48.1-1");
    EXPECT_EQ(rec.events[0].second["current_version"], "2.48.3-1");
    // Drops the paths into the stub, which ends with this test.
    platform::set_runtime_sources({});
}

TEST(Heartbeat, TheLineAndTheHangSuspect) {
    ipc::DiagnosticsState diag;
    diag.created_ms = 1'000'000;
    // The fields are, in order, the diagnostics, the number of pty sessions, the main window's
    // visibility, the oldest running command and the current time in milliseconds. 1'030'000 minus
    // the creation time 1'000'000 gives the 30 s uptime.
    HeartbeatInputs in{&diag, 2, true, std::nullopt, 1'030'000};
    auto quiet = heartbeat_tick(in);
    EXPECT_EQ(quiet.line, "[HEARTBEAT] win=visible uptime=30s fe_hb_count=0 fe_hb_age=0s pty=2");
    EXPECT_FALSE(quiet.hang_suspect) << "a page that never beat is not suspected";

    // A beat at 1'018'000 is 12 s old at 1'030'000, which is enough to raise the suspicion.
    ipc::record_heartbeat(diag, 1'018'000);
    in.oldest_command = std::pair<std::string, std::int64_t>("export_diagnostic_bundle", 11800);
    // A value that could not be obtained is printed as unknown or unavailable, not as hidden or 0.
    in.main_visible.reset();
    in.pty_sessions.reset();
    auto hung = heartbeat_tick(in);
    EXPECT_EQ(hung.line, "[HEARTBEAT] win=unknown uptime=30s fe_hb_count=1 fe_hb_age=12s pty=unavailable");
    EXPECT_EQ(hung.hang_suspect, "[HANG-SUSPECT] fe_hb_age=12s 主线程正在执行 command=export_diagnostic_bundle 已运行 11800ms");
    in.oldest_command.reset();
    EXPECT_EQ(heartbeat_tick(in).hang_suspect,
              "[HANG-SUSPECT] fe_hb_age=12s 主线程当前无 invoke 在派发（怀疑前端 JS 卡 / WebView 进程级阻塞）");
    // Without diagnostics the uptime and heartbeat fields give way to a single diag_state field.
    in.diag = nullptr;
    EXPECT_EQ(heartbeat_tick(in).line, "[HEARTBEAT] win=unknown diag_state=unavailable pty=unavailable");
}

TEST(Heartbeat, AHeartbeatSoonAfterAReloadKeepsTheDeadline) {
    struct Case {
        // The cut-off is 1500 ms after the reload moment: a beat at 1499 leaves the deadline
        // standing, one at 1500 sets it to 0. The beat is counted either way.
        std::uint64_t after_ms;
        bool cleared;
    } cases[] = {{1000, false}, {1499, false}, {1500, true}, {1600, true}};
    for (const auto& c : cases) {
        ipc::DiagnosticsState diag;
        diag.reload_moment_ms = 5'000'000;
        diag.reload_deadline_ms = 5'015'000;
        ipc::record_heartbeat(diag, 5'000'000 + c.after_ms);
        EXPECT_EQ(diag.reload_deadline_ms.load() == 0, c.cleared) << c.after_ms;
        EXPECT_EQ(diag.hb_count.load(), 1u);
    }
}

TEST(HeartbeatDeathTest, AnOverdueReloadEndsTheProcessWithCode2) {
    tarnlex::testing::TempDir dir;
    tarnlex::testing::ScopedEnv logs("TARNLEX_LOG_DIR", dir.path().c_str());
    ipc::DiagnosticsState diag;
    diag.reload_moment_ms = 1'000'000;
    diag.reload_deadline_ms = 1'015'000;
    HeartbeatInputs in{&diag, 0, true, std::nullopt, 1'016'000};
    auto outcome = heartbeat_tick(in);
    ASSERT_TRUE(outcome.reload_overdue);
    // The exit happens in a child process that the death test starts, so this process goes on to
    // the check below. The tick at 1'016'000 is one second past the deadline, the one at 1'014'000
    // one second before it.
    EXPECT_EXIT(apply_heartbeat(outcome, &diag), ::testing::ExitedWithCode(2), "");
    in.now_ms = 1'014'000;
    EXPECT_FALSE(heartbeat_tick(in).reload_overdue);
}

// Records the sleeps; answers false (a stop) once the given number of sleeps is spent.
class CountingClock final : public JobClock {
public:
    explicit CountingClock(int allowed) : allowed_(allowed) {}
    bool sleep_for(std::chrono::seconds d) override {
        slept.push_back(d);
        // The sleep is recorded before it is judged, so a refused sleep is in the list too: with
        // one allowed, the second call returns false and slept holds two entries.
        return static_cast<int>(slept.size()) <= allowed_;
    }
    std::vector<std::chrono::seconds> slept;

private:
    int allowed_;
};

TEST(WindowFallback, AHiddenWindowIsShownAndItsStateWrittenFiveSecondsLater) {
    struct Case {
        const char* what;
        // at() throws if the window is queried more often than listed, and the comparison of asked
        // with the size catches too few queries.
        std::vector<std::optional<bool>> answers;  // what each visibility query says
        int allowed_sleeps;
        std::vector<std::string> lines;
        int shows;
    };
    const std::string expired = "兜底 5 秒到期，窗口不可见，使用原生 API 强制显示", called = "原生 show + present 已调用";
    // A missing answer is handled like a hidden window and leads to a show. In the last case the
    // second sleep is refused, so neither the second query nor the closing line happens.
    const Case cases[] = {
        {"visible", {true}, 2, {"兜底检查: 窗口已可见，跳过"}, 0},
        {"hidden, then shown", {false, true}, 2, {expired, called, "10 秒后 is_visible=true"}, 1},
        {"no answer either time", {std::nullopt, std::nullopt}, 2, {expired, called, "10 秒后 is_visible=unknown"}, 1},
        {"stopped before the first look", {}, 0, {}, 0},
        {"stopped after showing", {false}, 1, {expired, called}, 1},
    };
    for (const auto& c : cases) {
        CountingClock clock(c.allowed_sleeps);
        std::size_t asked = 0;
        int shows = 0;
        std::vector<std::string> lines;
        ensure_main_window_visible(
            clock, {[&] { return c.answers.at(asked++); }, [&] { ++shows; }},
            [&](const std::string& line) { lines.push_back(line); });
        EXPECT_EQ(lines, c.lines) << c.what;
        EXPECT_EQ(shows, c.shows) << c.what;
        EXPECT_EQ(asked, c.answers.size()) << c.what;
        // Two sleeps of 5 s make up the 10 seconds named in the closing line.
        for (auto d : clock.slept) EXPECT_EQ(d, 5s) << c.what;
    }
}

}  // namespace
}  // namespace tarnlex::startup
