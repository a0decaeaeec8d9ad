/*
 * Turns sleep, screen saver and monitor signals into page events, log lines and a stored wake
 * time. start_power_monitor() builds one PowerMonitor and hands it to the signal callbacks, which
 * end in on_display_state() or on_topology(); a return from sleep or screen saver is recorded as a
 * wake first.
 */
#include "power/power_monitor.h"

#include <fmt/format.h>

#include "core/file_logs.h"
#include "core/log.h"
#include "ipc/events.h"

namespace tarnlex::power {
namespace {
constexpr std::string_view kTarget = "tarnlex_lib::power_monitor::linux_impl";
}

void PowerMonitor::on_display_state(bool on) {
    emit_("system:display-state", on);
    core::log::info(kTarget, "[power_monitor] 显示器电源状态: {} → {}", on ? "on" : "off", on ? "解冻+权威重画" : "冻结终端几何");
    core::startup_log(fmt::format("[power_monitor] display_state {}", on ? "on" : "off"));
}

void PowerMonitor::record_wake() {
    const auto now = ipc::unix_ms_now();
    // Without a diagnostics record the wake is only logged.
    if (diag_) diag_->last_wake_ms = now;
    core::log::info(kTarget, "[power_monitor] 系统/显示器 wake; 记录 {}ms", now);
}

void PowerMonitor::on_prepare_for_sleep(bool starting) {
    // Going to sleep sends the page nothing; only the resume is reported, as a display that is on.
    if (starting) return;
    record_wake();
    on_display_state(true);
}

void PowerMonitor::on_screensaver(bool active) {
    if (!active) record_wake();
    on_display_state(!active);
}

void PowerMonitor::on_topology() {
    emit_("system:display-topology", nullptr);
    core::log::info(kTarget, "[power_monitor] 显示器拓扑变化 → 等几何稳定后权威重画");
    core::startup_log("[power_monitor] display_topology (monitor-added/removed)");
}

void start_power_monitor(ipc::DiagnosticsState* diag, platform::PowerBuses buses) {
    // The callbacks share ownership of the monitor, so it outlives this function. diag is held as
    // a raw pointer and must stay valid as long as they can run.
    auto monitor = std::make_shared<PowerMonitor>(
        [](std::string_view event, nlohmann::json payload) { ipc::emit(event, std::move(payload)); }, diag);
    platform::PowerSignalHandlers handlers;
    handlers.prepare_for_sleep = [monitor](bool starting) { monitor->on_prepare_for_sleep(starting); };
    handlers.screensaver_active = [monitor](bool active) { monitor->on_screensaver(active); };
    handlers.note = [](std::string_view why) { core::log::warn(kTarget, "[power_monitor] {}; 该通道的事件不可用", why); };
    // Lives with the process: nothing stops it.
    static std::unique_ptr<platform::PowerSignalWatch> watch;
    watch = platform::PowerSignalWatch::start(std::move(buses), std::move(handlers));
    // The startup line depends on the topology watch alone, not on what start() returned.
    if (platform::watch_monitor_topology([monitor] { monitor->on_topology(); }))
        core::startup_log("[power_monitor] 已监听 logind / ScreenSaver / 显示器拓扑");
}

}  // namespace tarnlex::power
