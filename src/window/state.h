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
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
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

// Puts "main" at its configured size, fitted into its monitor's work area and centred there (a
// first start, or a reset); answers the logical size. Runs on the main thread.
Fallible<std::pair<std::uint32_t, std::uint32_t>> apply_default_geometry();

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
