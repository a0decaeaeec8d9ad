#pragma once
// The main window's geometry, saved state and native operations, and keeping it on a visible
// monitor.
// Its files in detail: docs/ARCHITECTURE.md, "Areas in detail".
//
// The main window's saved geometry (`app.mainWindowState`): the record, choosing the monitor
// to restore on, the restore at start, the listener that keeps the latest geometry in a
// holder, and the saver that copies the holder to the setting when it changed.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/record_type.h"
#include "platform/window.h"

namespace tarnlex::window {

struct MonitorRef {
    std::optional<std::string> name;
    int x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
    double scale = 1.0;
    bool operator==(const MonitorRef&) const = default;
};

struct MainWindowState {
    std::uint32_t v = 3;
    double width = 0, height = 0;           // logical
    std::optional<int> offset_x, offset_y;  // physical, relative to the monitor's origin
    std::optional<MonitorRef> monitor;
    bool maximized = false;
    bool operator==(const MainWindowState&) const = default;
};
// An object or an array in field order; `v` defaults to 0 and `maximized` to false.
Fallible<MainWindowState> parse_main_window_state(std::string_view json_text);
// Compact JSON in field order; absent optional fields are left out.
std::string main_window_state_json(const MainWindowState& state);

struct RestoreTarget {
    std::optional<std::string> name;
    double scale = 1.0;
    platform::Rect rect;
    bool matched = false;   // the saved monitor was found
};
// The monitor to restore on and the rectangle there; none for an empty monitor list.
std::optional<RestoreTarget> resolve_target(const MainWindowState& state, const std::vector<platform::MonitorInfo>& monitors);

// Applies the saved geometry to "main"; answers the start-up log text of what was done (empty
// when nothing was saved or the record was refused).
std::string restore_main_window(const std::optional<std::string>& setting);

// What apply_default_geometry asked of the desktop: the logical size, and whether the window was
// also placed (centred in the work area). Wayland lets no client place its windows.
struct DefaultPlacement {
    std::uint32_t width = 0, height = 0;
    bool centred = false;
};
// Puts "main" at its configured size, fitted into its monitor's work area and centred there (a
// first start, or a reset). Runs on the main thread; the desktop applies it later, or not at all.
Fallible<DefaultPlacement> apply_default_geometry();

// A reset as it came out: the window's logical size once the desktop has answered (or the wait
// for it ended), whether that is the size asked for, and whether the window was centred.
struct WindowReset {
    std::uint32_t width = 0, height = 0;
    bool size_applied = false;
    bool centred = false;
};
nlohmann::ordered_json to_json(const WindowReset& reset);
core::RecordType record_type(const WindowReset*);
// apply_default_geometry from a worker thread, then the wait for the desktop's answer.
Fallible<WindowReset> reset_main_window();

// The latest geometry of the main window, written by the listener and read by the saver.
struct WindowStateHolder {
    std::mutex mu;
    std::optional<MainWindowState> state;
};
// The listener of resize, move and scale events; min sizes in logical pixels.
void record_snapshot(WindowStateHolder& holder, const platform::WindowEvent& event, double min_w, double min_h);

// Copies the holder to the setting whenever it differs from what was last written.
class StateSaver {
public:
    using Writer = std::function<Fallible<void>(const std::string& json)>;
    StateSaver(WindowStateHolder& holder, Writer write);
    ~StateSaver();
    StateSaver(const StateSaver&) = delete;
    StateSaver& operator=(const StateSaver&) = delete;

    // One round: writes the holder's record unless it is empty, unusable or already written.
    // Answers whether it wrote.
    bool save_if_changed();
    // Runs a round every save interval on a thread of its own until stop().
    void start();
    void stop();

private:
    WindowStateHolder& holder_;
    Writer write_;
    std::mutex saved_mu_;
    std::optional<MainWindowState> last_saved_;
    std::mutex stop_mu_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace tarnlex::window
