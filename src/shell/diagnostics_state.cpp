/*
 * Turns shared counters and time stamps into verdicts: whether crashes come in a storm, and
 * whether the web view is dead, late or silent. Only count_crash changes the state; judge_webview
 * reads it into a snapshot that describe prints.
 */
#include "shell/diagnostics_state.h"

#include <fmt/format.h>

#include "shell/limits.h"

namespace tarnlex::shell {

bool count_crash(DiagnosticsState& s, std::uint64_t now_s) {
    s.last_crash_s = now_s;
    s.total_crashes.fetch_add(1);
    std::uint64_t start = s.crash_window_start_s.load();
    // The first crash, or one at or past the window's end, opens a new window as its crash number
    // 1.
    if (start == 0 || now_s >= start + shell::limits::kCrashWindowSeconds) {
        s.crash_window_start_s = now_s;
        s.crashes_in_window = 1;
        return false;
    }
    // fetch_add gives the count before this crash: 2 earlier ones make 3 to compare.
    return s.crashes_in_window.fetch_add(1) + 1 >= shell::limits::kCrashStormCount;
}

WebviewJudgement judge_webview(const DiagnosticsState& s, std::uint64_t now_ms) {
    using namespace shell::limits;
    WebviewJudgement j;
    j.unrecoverable = s.webview_dead.load();
    std::uint64_t deadline = s.reload_deadline_ms.load();
    j.reload_timed_out = deadline != 0 && now_ms > deadline;
    j.hb_count = s.hb_count.load();
    std::uint64_t last = s.last_hb_ms.load();
    // No heartbeat yet, or one stamped after now_ms, gives age 0 instead of an unsigned wrap.
    j.hb_age_ms = last == 0 || now_ms < last ? 0 : now_ms - last;
    j.uptime_s = now_ms > s.created_ms ? (now_ms - s.created_ms) / 1000 : 0;
    std::uint64_t wake = s.last_wake_ms.load();
    // Without a wake the largest value keeps the grace test below false.
    j.ms_since_wake = wake == 0 ? UINT64_MAX : (now_ms > wake ? now_ms - wake : 0);
    j.post_wake_grace = j.ms_since_wake < static_cast<std::uint64_t>(kPostWakeGrace.count());
    j.stale_hb = !(j.post_wake_grace || j.hb_count == 0 || j.uptime_s < static_cast<std::uint64_t>(kStaleMinUptime.count()) ||
                   j.hb_age_ms < static_cast<std::uint64_t>(kStaleHeartbeat.count()));
    return j;
}

std::string WebviewJudgement::describe() const {
    return fmt::format(
        "unrecoverable={} reload_timed_out={} stale_hb={} (hb_count={} hb_age={}ms uptime={}s ms_since_wake={} "
        "post_wake_grace={})",
        unrecoverable, reload_timed_out, stale_hb, hb_count, hb_age_ms, uptime_s, ms_since_wake, post_wake_grace);
}

}  // namespace tarnlex::shell
