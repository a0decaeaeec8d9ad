#pragma once
// The process-wide health record of the front-end: heartbeats, the web-content crash counters,
// the reload deadline and the "web view dead" mark. Written by several threads, so every field
// is atomic; times are Unix milliseconds or seconds as named, 0 for none.
#include <atomic>
#include <cstdint>
#include <string>

namespace tarnlex::shell {

struct DiagnosticsState {
    std::uint64_t created_ms = 0;
    std::atomic<bool> webview_dead{false};
    std::atomic<std::uint64_t> reload_deadline_ms{0};
    std::atomic<std::uint64_t> reload_moment_ms{0};
    std::atomic<std::uint32_t> hb_count{0};
    std::atomic<std::uint64_t> last_hb_ms{0};
    std::atomic<std::uint64_t> last_wake_ms{0};
    std::atomic<std::uint64_t> crash_window_start_s{0};
    std::atomic<std::uint64_t> last_crash_s{0};
    std::atomic<std::uint32_t> crashes_in_window{0};
    std::atomic<std::uint32_t> total_crashes{0};
};

// The one record of this process, created on first use.
DiagnosticsState& diagnostics_state();
std::uint64_t unix_ms_now();

// Records one web-content crash at now_s; true when it is the storm that ends the process
// (the third inside one crash window).
bool count_crash(DiagnosticsState& state, std::uint64_t now_s);

// The exit's judgement of the front-end.
struct WebviewJudgement {
    bool unrecoverable = false;
    bool reload_timed_out = false;
    std::uint32_t hb_count = 0;
    std::uint64_t hb_age_ms = 0;
    std::uint64_t uptime_s = 0;
    std::uint64_t ms_since_wake = UINT64_MAX;
    bool post_wake_grace = false;
    bool stale_hb = false;
    bool dead() const { return unrecoverable || reload_timed_out || stale_hb; }
    std::string describe() const;
};
WebviewJudgement judge_webview(const DiagnosticsState& state, std::uint64_t now_ms);

}  // namespace tarnlex::shell
