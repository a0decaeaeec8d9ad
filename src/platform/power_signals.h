#pragma once
// The desktop's power and display signals: logind's PrepareForSleep on the system bus (sleep and
// resume), the session's ScreenSaver ActiveChanged (display off and on), and the display's
// monitors added or removed. A bus that is missing only leaves its signals out.
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tarnlex::platform {

struct PowerSignalHandlers {
    std::function<void(bool starting)> prepare_for_sleep;  // true before sleep, false on resume
    std::function<void(bool active)> screensaver_active;   // true when the screen blanks
    std::function<void(std::string_view)> note;            // a bus that could not be reached
};

// Bus addresses; none is the system's own bus of that kind (tests give a private one).
struct PowerBuses {
    std::optional<std::string> system;
    std::optional<std::string> session;
};

// Listens on a thread of its own until destroyed.
class PowerSignalWatch {
public:
    static std::unique_ptr<PowerSignalWatch> start(PowerBuses buses, PowerSignalHandlers handlers);
    ~PowerSignalWatch();
    PowerSignalWatch(const PowerSignalWatch&) = delete;
    PowerSignalWatch& operator=(const PowerSignalWatch&) = delete;
    // True once both buses were tried (subscribed or given up), so a signal sent after it is heard.
    bool ready() const;

    struct State;

private:
    explicit PowerSignalWatch(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Calls fn on the main thread whenever a monitor is added or removed; false without a display.
// Call on the main thread.
bool watch_monitor_topology(std::function<void()> fn);

}  // namespace tarnlex::platform
