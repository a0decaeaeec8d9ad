#pragma once
// The process-wide health record of the front-end: heartbeats, the web-content crash counters,
// the reload deadline and the "web view dead" mark. Written by several threads, so every field
// is atomic; times are Unix milliseconds or seconds as named, 0 for none. One record per
// process, shared with the commands as `diag`.
#include <atomic>
#include <cstdint>
#include <memory>

namespace tarnlex::ipc {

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
const std::shared_ptr<DiagnosticsState>& shared_diagnostics_state();
DiagnosticsState& diagnostics_state();
std::uint64_t unix_ms_now();

// A heartbeat of the page at now_ms: counted and stamped; a pending reload mark is cleared once
// the heartbeat comes at least the grace after the reload (or the reload has no moment), so a
// page that answered just before the reload does not count as recovered.
void record_heartbeat(DiagnosticsState& state, std::uint64_t now_ms);

}  // namespace tarnlex::ipc
