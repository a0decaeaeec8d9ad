/*
 * Keeps one health record for the whole process and updates it from the page's heartbeats.
 */
#include "ipc/diagnostics_state.h"

#include <chrono>

#include "ipc/limits.h"

namespace tarnlex::ipc {

std::uint64_t unix_ms_now() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

const std::shared_ptr<DiagnosticsState>& shared_diagnostics_state() {
    // Allocated once and never freed, so detached threads can still read the record while statics
    // are being destroyed at exit.
    static const auto* state = new std::shared_ptr<DiagnosticsState>([] {
        auto s = std::make_shared<DiagnosticsState>();
        s->created_ms = unix_ms_now();
        return s;
    }());
    return *state;
}

DiagnosticsState& diagnostics_state() { return *shared_diagnostics_state(); }

void record_heartbeat(DiagnosticsState& state, std::uint64_t now_ms) {
    state.last_hb_ms = now_ms;
    state.hb_count.fetch_add(1);
    if (state.reload_deadline_ms.load() == 0) return;
    const std::uint64_t moment = state.reload_moment_ms.load();
    const auto grace = static_cast<std::uint64_t>(limits::kReloadHeartbeatGrace.count());
    // Stops at the maximum instead of wrapping to a small time. For a reload at 10000 with a grace
    // of 1500, a heartbeat at 11499 keeps the mark and one at 11500 clears it.
    const std::uint64_t due = moment > UINT64_MAX - grace ? UINT64_MAX : moment + grace;
    if (moment == 0 || now_ms >= due) state.reload_deadline_ms = 0;
}

}  // namespace tarnlex::ipc
