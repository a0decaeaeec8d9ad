#pragma once
// The power monitor: display off and on, sleep and resume, monitors added and removed, told to
// the page as "system:display-state" (false off, true on) and "system:display-topology" (null),
// so terminals freeze their geometry while the display is off and redraw once it is back. The
// wake time goes into the front-end's health record, which the exit judges by.
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "ipc/diagnostics_state.h"
#include "platform/power_signals.h"

namespace tarnlex::power {

using EventSink = std::function<void(std::string_view event, nlohmann::json payload)>;

class PowerMonitor {
public:
    PowerMonitor(EventSink emit, ipc::DiagnosticsState* diag) : emit_(std::move(emit)), diag_(diag) {}
    void on_display_state(bool on);
    void record_wake();
    // logind: false is the resume.
    void on_prepare_for_sleep(bool starting);
    // The screen saver: active is the display off.
    void on_screensaver(bool active);
    void on_topology();

private:
    EventSink emit_;
    ipc::DiagnosticsState* diag_;
};

// The monitor on the desktop's buses and display, for the life of the process (the display part
// only where a display is open). Call on the main thread after the display is up.
void start_power_monitor(ipc::DiagnosticsState* diag, platform::PowerBuses buses = {});

}  // namespace tarnlex::power
