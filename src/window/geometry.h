#pragma once
// The main window's configured size, the monitors with their work areas, and fitting a
// rectangle into a monitor, all in physical pixels. Window queries run on the main thread.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/window.h"

namespace tarnlex::window {

inline constexpr std::string_view kMainLabel = "main";

// The `main` window definition of the application context (logical pixels).
struct MainDefinition {
    double width = 0, height = 0;
    std::optional<double> min_width, min_height;
};
// Set once by the shell before any command runs; none when the context defines no `main`.
void set_main_definition(std::optional<MainDefinition> definition);
const std::optional<MainDefinition>& main_definition();

// (width, height) clamped to 0..4294967295 and truncated; 1520 x 880 without a definition.
std::pair<std::uint32_t, std::uint32_t> main_default_size(const std::optional<MainDefinition>& definition);
// (min width, min height); 900 and 600 for a missing definition or field.
std::pair<double, double> main_min_size(const std::optional<MainDefinition>& definition);

// The monitor the window is on, matched in the monitor list by name, position and size.
std::optional<platform::MonitorInfo> current_monitor_area(std::string_view label);
// A rectangle of the wanted size in the monitor's work area (the whole monitor when the work
// area has a zero side): clamped to the area, at the wanted position clamped inside it, or
// centred without one.
platform::Rect centered_rect(const platform::MonitorInfo& monitor, std::optional<std::pair<int, int>> position,
                             std::uint32_t width, std::uint32_t height);
// round(value × scale), at least 1 and at most 4294967295.
std::uint32_t to_physical(double logical, double scale);

}  // namespace tarnlex::window
