#pragma once
// The background monitors of the running application: memory (events to the page, the
// low-memory flag), the installed web engine against the one found at start, and the heartbeat
// line that notices a silent page or a reload that never came back. Each is a pure step here,
// run by the periodic jobs of the shell.
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ipc/diagnostics_state.h"
#include "ipc/shared_objects.h"
#include "memory_reclaim/memory_status.h"
#include "platform/webview_runtime.h"

namespace tarnlex::startup {

using EventSink = std::function<void(std::string_view event, nlohmann::json payload)>;

// Samples memory and tells the page: "memory-status" each sample, "memory-pressure" at most once
// per 300 s per level. Low-memory mode switches on below 0.3 of commit free and off above 0.5.
// WebKitGTK has no memory target to lower, so the mode is kept and logged only.
class MemoryMonitor {
public:
    explicit MemoryMonitor(EventSink emit) : emit_(std::move(emit)) {}
    // An unreadable sample (or a limit of 0) skips the cycle.
    void sample(const std::optional<memory_reclaim::MemoryStatus>& status, std::chrono::steady_clock::time_point now);
    bool low_memory_mode() const { return low_; }

private:
    EventSink emit_;
    bool low_ = false;
    std::optional<std::chrono::steady_clock::time_point> last_critical_, last_severe_;
};

// Reports a change of the installed web engine once per process.
class RuntimeWatcher {
public:
    explicit RuntimeWatcher(EventSink emit) : emit_(std::move(emit)) {}
    // True when this check reported the change.
    bool check(const platform::WebviewRuntimeState& state);

private:
    EventSink emit_;
    bool reported_ = false;
};

struct HeartbeatInputs {
    const ipc::DiagnosticsState* diag = nullptr;
    std::optional<std::size_t> pty_sessions;       // none: no terminal back end
    std::optional<bool> main_visible;              // none: no main window, or no answer
    std::optional<std::pair<std::string, std::int64_t>> oldest_command;  // the command holding the main thread
    std::uint64_t now_ms = 0;                      // Unix milliseconds
};

struct HeartbeatOutcome {
    std::string line;                          // the "[HEARTBEAT] ..." line
    std::optional<std::string> hang_suspect;   // the "[HANG-SUSPECT] ..." line, when the page is silent
    bool reload_overdue = false;               // the page did not come back after a reload
};

HeartbeatOutcome heartbeat_tick(const HeartbeatInputs& in);

// Writes the outcome to the start-up (and forensics) log; an overdue reload marks the web view
// dead and ends the process with code 2 for the watchdog.
void apply_heartbeat(const HeartbeatOutcome& outcome, ipc::DiagnosticsState* diag);

class JobClock;
// The main window as the fallback sees it: visible (none when there is no window or no answer in
// time), and shown and raised through the native calls.
struct MainWindowControl {
    std::function<std::optional<bool>()> visible;
    std::function<void()> force_show;
};
using LineSink = std::function<void(const std::string& line)>;
// The visible-window fallback: a main window still hidden 5 s after the start is shown and raised;
// 5 s later its state is written. Every line goes to sink (the start-up log).
void ensure_main_window_visible(JobClock& clock, const MainWindowControl& window, const LineSink& sink);

class PeriodicJobs;
// The memory monitor, the runtime watcher and the heartbeat as periodic jobs, for the life of
// the process, and the visible-window fallback once; the heartbeat reads the health record and
// the terminal back end from shared.
void start_background_monitors(PeriodicJobs& jobs, const ipc::SharedObjects& shared);

}  // namespace tarnlex::startup
