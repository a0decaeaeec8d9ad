/*
 * Samples memory, the installed web engine and the page's heartbeat on background threads, and
 * turns the readings into log lines, page events and, for a reload that never came back, the end
 * of the process. The deciding steps take their inputs as arguments, while
 * start_background_monitors gathers the live readings and feeds them in. A heartbeat has two
 * halves: heartbeat_tick only computes an outcome, and apply_heartbeat writes it and may exit.
 * What must last from pass to pass, such as the low-memory flag, lives in monitor objects held by
 * the job lambdas.
 */
#include "startup/monitors.h"

#include <cstdlib>
#include <fmt/format.h>

#include "core/file_logs.h"
#include "core/json_utils.h"
#include "core/log.h"
#include "ipc/events.h"
#include "ipc/inflight.h"
#include "memory_reclaim/commit.h"
#include "platform/main_loop.h"
#include "platform/window.h"
#include "pty/pty_backend.h"
#include "startup/limits.h"
#include "startup/periodic_jobs.h"

#include <future>

namespace tarnlex::startup {
namespace {

constexpr std::string_view kTarget = "tarnlex_lib";

nlohmann::json payload(const memory_reclaim::CommitStatus& c) {
    return {{"available_commit_mb", c.available_commit_mb}, {"total_commit_mb", c.total_commit_mb},
            {"available_phys_mb", c.available_phys_mb},     {"total_phys_mb", c.total_phys_mb},
            {"ratio", c.ratio},                             {"level", c.level}};
}

// A level with no earlier event is due at once; afterwards strictly more than the interval must
// pass. Steady time keeps a change of the wall clock from shortening or stretching it.
bool due(const std::optional<std::chrono::steady_clock::time_point>& last, std::chrono::steady_clock::time_point now) {
    return !last || now - *last > limits::kMemoryPressureRepeat;
}

}  // namespace

void MemoryMonitor::sample(const std::optional<memory_reclaim::MemoryStatus>& status, std::chrono::steady_clock::time_point now) {
    auto c = memory_reclaim::commit_status(status);
    if (!c) return;
    emit_("memory-status", payload(*c));
    const double percent = 100.0 * c->ratio;
    // The gap between the thresholds prevents flapping: with 0.3 and 0.5, a ratio of 0.28 switches
    // the flag on, 0.45 leaves it on and 0.52 switches it off, so each switch logs one line.
    if (c->ratio < limits::kLowMemoryOn && !low_) {
        low_ = true;
        core::log::warn(kTarget, "commit 可用 {:.1f}%（{} MB / {} MB） → WebView Low（WebKitGTK 无内存目标，仅记录）", percent,
                        c->available_commit_mb, c->total_commit_mb);
    } else if (c->ratio > limits::kLowMemoryOff && low_) {
        low_ = false;
        core::log::info(kTarget, "commit 可用 {:.1f}% → WebView Normal", percent);
    }
    // Each level has its own timestamp, so a drop from severe to critical is reported at once even
    // if severe was reported seconds ago. A repeat inside the interval leaves the stamp alone,
    // otherwise steady pressure would keep pushing the next event away.
    if (c->level == "critical") {
        if (!due(last_critical_, now)) return;
        last_critical_ = now;
        emit_("memory-pressure", payload(*c));
        core::log::error(kTarget, "commit 严重不足 {:.1f}% / {} MB", percent, c->available_commit_mb);
    } else if (c->level == "severe" && due(last_severe_, now)) {
        last_severe_ = now;
        emit_("memory-pressure", payload(*c));
        core::log::warn(kTarget, "commit 紧张 {:.1f}% / {} MB", percent, c->available_commit_mb);
    }
}

bool RuntimeWatcher::check(const platform::WebviewRuntimeState& state) {
    // The latch is set on the first change and never cleared, so later checks return false even
    // while the state still says changed.
    if (!state.changed || reported_) return false;
    reported_ = true;
    const auto line = fmt::format("WebKitGTK 运行时在运行期间换版：{} → {}；新开的网页进程会载入新版本，需重启应用",
                                  state.baseline_version.value_or("?"), state.current_version.value_or("?"));
    core::startup_log(line);
    core::forensics_log(line);
    emit_("webview2-runtime-changed", core::parse_json(core::dump_json(platform::to_json(state))));
    return true;
}

HeartbeatOutcome heartbeat_tick(const HeartbeatInputs& in) {
    HeartbeatOutcome out;
    std::string diag = "diag_state=unavailable";
    std::uint64_t age_s = 0;
    if (in.diag) {
        const std::uint64_t created = in.diag->created_ms;
        const std::uint64_t uptime_s = in.now_ms > created ? (in.now_ms - created) / 1000 : 0;
        const std::uint64_t last = in.diag->last_hb_ms.load();
        // An age of 0 covers both no beat yet and a beat stored after now_ms was read; in the
        // second case the unsigned subtraction would wrap to a huge age and raise a false hang
        // line.
        age_s = last == 0 || in.now_ms < last ? 0 : (in.now_ms - last) / 1000;
        // With created_ms 40000, a last beat at 95000 and now_ms 100000, this gives uptime=60s and
        // fe_hb_age=5s.
        diag = fmt::format("uptime={}s fe_hb_count={} fe_hb_age={}s", uptime_s, in.diag->hb_count.load(), age_s);
        // Zero means that no reload is being waited for. The value is loaded once so that both
        // comparisons judge the same deadline.
        const std::uint64_t deadline = in.diag->reload_deadline_ms.load();
        out.reload_overdue = deadline != 0 && deadline < in.now_ms;
    }
    const std::string pty = in.pty_sessions ? fmt::format("pty={}", *in.pty_sessions) : "pty=unavailable";
    const std::string win = !in.main_visible ? "unknown" : *in.main_visible ? "visible" : "hidden";
    out.line = fmt::format("[HEARTBEAT] win={} {} {}", win, diag, pty);
    if (age_s > static_cast<std::uint64_t>(limits::kHangSuspectAge.count())) {
        out.hang_suspect =
            in.oldest_command
                ? fmt::format("[HANG-SUSPECT] fe_hb_age={}s 主线程正在执行 command={} 已运行 {}ms", age_s,
                              in.oldest_command->first, in.oldest_command->second)
                : fmt::format("[HANG-SUSPECT] fe_hb_age={}s 主线程当前无 invoke 在派发（怀疑前端 JS 卡 / WebView 进程级阻塞）", age_s);
    }
    return out;
}

void apply_heartbeat(const HeartbeatOutcome& outcome, ipc::DiagnosticsState* diag) {
    core::startup_log(outcome.line);
    if (outcome.hang_suspect) {
        core::startup_log(*outcome.hang_suspect);
        core::forensics_log(*outcome.hang_suspect);
    }
    if (!outcome.reload_overdue) return;
    core::startup_log("[ProcessFailed] reload 后 15s 未收到心跳，标记不可恢复并异常退出");
    core::log::error(kTarget, "WebView reload 未恢复，让 watchdog 重启");
    // The mark and the log calls come before _Exit, which ends the process at once without running
    // destructors or atexit handlers.
    if (diag) diag->webview_dead = true;
    std::_Exit(2);
}

void ensure_main_window_visible(JobClock& clock, const MainWindowControl& window, const LineSink& sink) {
    if (!clock.sleep_for(limits::kWindowFallbackDelay)) return;
    // Only a definite yes ends the check here: an unknown state compares unequal to true and goes
    // on to force_show.
    if (window.visible() == std::optional<bool>(true)) return sink("兜底检查: 窗口已可见，跳过");
    sink("兜底 5 秒到期，窗口不可见，使用原生 API 强制显示");
    window.force_show();
    sink("原生 show + present 已调用");
    if (!clock.sleep_for(limits::kWindowFallbackDelay)) return;
    const auto visible = window.visible();
    sink(fmt::format("10 秒后 is_visible={}", visible ? (*visible ? "true" : "false") : "unknown"));
}

namespace {

// Asked on the main thread, where the window lives; a main thread that does not answer in time
// gives "unknown", which is itself worth the line.
std::optional<bool> main_window_visible() {
    if (!platform::display_ready()) return std::nullopt;
    // The promise is shared with the posted task because the wait below may time out first; a late
    // task then still has a live promise to set, and its answer is dropped.
    auto answer = std::make_shared<std::promise<std::optional<bool>>>();
    auto future = answer->get_future();
    platform::post_to_main([answer] {
        answer->set_value(platform::window_exists("main") ? std::optional<bool>(platform::is_visible("main")) : std::nullopt);
    });
    if (future.wait_for(limits::kHeartbeatWindowQuery) != std::future_status::ready) return std::nullopt;
    return future.get();
}

}  // namespace

namespace {

// The engine's version at start, read off the main thread once the window is up.
void record_start_webview_version() {
    if (auto baseline = platform::record_webview_baseline())
        core::startup_log(fmt::format("WebKitGTK runtime baseline: {}", *baseline));
    else
        core::startup_log("WebKitGTK runtime baseline 取不到（未找到已安装的 libwebkit2gtk-4.1），换版守卫不启用");
}

}  // namespace

void start_background_monitors(PeriodicJobs& jobs, const ipc::SharedObjects& shared) {
    EventSink emit = [](std::string_view event, nlohmann::json payload) { ipc::emit(event, std::move(payload)); };
    auto memory = std::make_shared<MemoryMonitor>(emit);
    jobs.start({"memory_monitor", limits::kMemoryMonitorPeriod, limits::kMemoryMonitorPeriod,
                [memory] { memory->sample(memory_reclaim::read_memory_status(), std::chrono::steady_clock::now()); }});
    auto watcher = std::make_shared<RuntimeWatcher>(emit);
    // The first reading is the engine at start, against which the later ones are compared.
    jobs.start({"webview_runtime_watcher", limits::kRuntimeBaselineDelay, limits::kRuntimeWatchPeriod,
                [watcher, first = std::make_shared<bool>(true)] {
                    if (std::exchange(*first, false)) return record_start_webview_version();
                    watcher->check(platform::webview_runtime_state());
                }});
    // The lambda holds shared by reference and uses it on the job's thread, so shared must outlive
    // the jobs. The objects are looked up anew on each pass rather than kept.
    jobs.start({"heartbeat", limits::kHeartbeatPeriod, limits::kHeartbeatPeriod, [&shared] {
                    HeartbeatInputs in;
                    in.diag = shared.find<ipc::DiagnosticsState>();
                    if (auto* pty = shared.find<pty::PtyBackend>()) in.pty_sessions = pty->list_active().size();
                    in.main_visible = main_window_visible();
                    in.oldest_command = ipc::oldest_inflight_command();
                    in.now_ms = ipc::unix_ms_now();
                    apply_heartbeat(heartbeat_tick(in), shared.find<ipc::DiagnosticsState>());
                }});
    jobs.start_once([](JobClock& clock) {
        // force_show only posts to the main thread and does not wait for a result, which is why
        // the fallback asks for the visibility again after a second delay.
        const MainWindowControl main{main_window_visible, [] {
                                         platform::post_to_main([] {
                                             platform::show_window("main");
                                             platform::focus_window("main");
                                         });
                                     }};
        ensure_main_window_visible(clock, main, [](const std::string& line) { core::startup_log(line); });
    });
}

}  // namespace tarnlex::startup
