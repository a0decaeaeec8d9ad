/*
 * Finds an active window whose keyboard focus rests on no widget and moves the focus to its web
 * view. The watchdog, the delayed check and the front-end's request share repair_focus, which logs
 * the outcome with its reason. Calls from other threads reach the window code through on_main.
 */
#include "window/focus.h"

#include <string>

#include "core/file_logs.h"
#include "core/log.h"
#include "platform/main_loop.h"
#include "platform/window.h"
#include "window/limits.h"
#include "window/main_thread.h"

namespace tarnlex::window {
namespace {

constexpr std::string_view kFocusLogTarget = "tarnlex_lib::commands::webview_focus";
bool g_watch_started = false;
bool g_previous_stuck = false;

// Queues itself again after each look. A single stuck look only sets the flag, so a focus change
// in progress is left alone; after a repair attempt the flag clears, and two more stuck looks must
// pass before the next.
void watch_once() {
    bool stuck = !focus_stuck_window().empty();
    if (stuck && g_previous_stuck) {
        repair_focus("watchdog");
        g_previous_stuck = false;
    } else {
        g_previous_stuck = stuck;
    }
    platform::run_after(limits::kFocusWatchInterval, watch_once);
}

}  // namespace

std::string focus_stuck_window() {
    for (const auto& label : platform::window_labels())
        if (platform::is_active(label) && platform::focus_spot(label) == platform::FocusSpot::None) return label;
    return {};
}

bool repair_focus(std::string_view reason) {
    std::string label = focus_stuck_window();
    if (label.empty()) return false;
    if (platform::focus_web_view(label)) {
        core::log::warn(kFocusLogTarget, "[webview-focus] 键盘焦点卡在顶层窗已自愈 label={} toplevel={} → {} ({})", label, label,
                        "webview", reason);
        core::forensics_log(
            fmt::format("[WEBVIEW-FOCUS-SUNK] label={} toplevel={} target={} reason={}", label, label, "webview", reason));
        return true;
    }
    core::log::warn(kFocusLogTarget, "[webview-focus] 下沉后焦点仍不对 label={} 期望={} 实际={} ({})", label, "webview", "none", reason);
    core::forensics_log(fmt::format("[WEBVIEW-FOCUS-SINK-FAILED] label={} toplevel={} want={} got={} reason={}", label,
                                    label, "webview", "none", reason));
    return false;
}

bool ensure_webview_focus() {
    // False covers three cases: nothing was stuck, the repair failed, or on_main gave no result.
    return on_main<bool>([] { return repair_focus("frontend"); }, limits::kDispatchProbeTimeout).value_or(false);
}

bool sink_keyboard_focus_to_webview_host() {
    return on_main<bool>(
               [] {
                   std::string label = focus_stuck_window();
                   if (label.empty()) return false;
                   bool landed = platform::focus_web_view(label);
                   core::log::info(kFocusLogTarget, "[webview-focus] 键盘焦点 {} → {} (landed={}, 抬回 web view)", "none",
                                   "webview", landed);
                   return landed;
               },
               limits::kDispatchProbeTimeout)
        .value_or(false);
}

void start_focus_watchdog() {
    // A second start would add another self-renewing chain of looks.
    if (g_watch_started) return;
    g_watch_started = true;
    platform::run_after(limits::kFocusWatchInterval, watch_once);
}

void repair_after_focus() {
    // The state is examined when the delay ends, so focus that has settled by then is left
    // untouched.
    platform::run_after(limits::kAfterFocusDelay, [] { repair_focus("after-focus"); });
}

}  // namespace tarnlex::window
