#pragma once
// The main window's saved geometry: reading `app.mainWindowState`, choosing the monitor,
// fitting the rectangle, and the listener that keeps the holder current for the saver.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/window.h"

namespace tarnlex::shell {

struct MonitorRef {
    std::string name;
    int x = 0, y = 0, width = 0, height = 0;
    double scale = 1.0;
};

struct MainWindowState {
    std::uint32_t v = 3;
    double width = 0, height = 0;          // logical
    std::optional<int> offset_x, offset_y; // physical, relative to the monitor's origin
    std::optional<MonitorRef> monitor;
    bool maximized = false;
};
Result<MainWindowState> parse_main_window_state(std::string_view json_text);
std::string main_window_state_json(const MainWindowState& state);

// The monitor to restore on and whether it is the one the window was saved on.
struct MonitorChoice {
    std::size_t index = 0;
    bool on_its_monitor = false;
};
std::optional<MonitorChoice> choose_monitor(const std::vector<platform::MonitorInfo>& monitors,
                                            const std::optional<MonitorRef>& saved);
// Fits a size (and an optional position) into area; without a position it is centred.
platform::Rect fit_rect(const platform::Rect& area, int width, int height, std::optional<std::pair<int, int>> pos);

// The holder the listener writes and the saver reads.
struct WindowStateHolder {
    std::mutex mu;
    std::optional<MainWindowState> state;
};

// Applies the saved geometry to "main" and returns the start-up log text of what was done.
std::string restore_main_window(const std::optional<std::string>& setting);
// The listener of resize, move and scale events; min sizes in logical pixels.
void record_window_state(WindowStateHolder& holder, const platform::WindowEvent& event, double min_w, double min_h);

}  // namespace tarnlex::shell
